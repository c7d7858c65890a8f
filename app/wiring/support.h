/*
 * Gathers the subsystem headers in one place for the adapters and adds four small reads of the
 * engine. Each read fetches the current supervisor for itself, so two of them in a row may
 * describe different supervisors if it is replaced in between. Code that needs answers that agree
 * fetches the supervisor once and passes it to each query, as the guard and takeover adapters do.
 * The functions are inline because the header may be included in several translation units.
 */
#pragma once
// What the composition root's adapters share: the headers of the subsystems they answer for, the
// application state, and the reads of the engine's supervisor that several of them make.
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <utility>
#include <fmt/format.h>
#include "app/app_state.h"
#include "app/config/app_config.h"
#include "app/data/decision_log.h"
#include "app/diagnostics/diagnose/diagnose.h"
#include "app/engine/admin.h"
#include "app/engine/control.h"
#include "app/engine/ensure.h"
#include "app/engine/http.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/engine/link/link.h"
#include "app/engine/mode.h"
#include "app/engine/manager.h"
#include "app/engine/stop.h"
#include "app/engine/switch.h"
#include "core/runtime/runtime_settings.h"
#include "app/engine/tun_health.h"
#include "app/monitor/traffic.h"
#include "app/engine/adoption.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/network/sysproxy/exit_restore.h"
#include "app/platform/process/process.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/commands.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/tun/commands.h"
#include "app/network/tun/status.h"
#include <nlohmann/json.hpp>
#include "app/notifications/center_thread.h"
#include "app/notifications/commands.h"
#include "app/platform/log/log.h"
#include "app/script_worker/runner.h"
#include "app/platform/tasks/thread_group.h"
#include "app/profiles/auto_update.h"
#include "app/profiles/commands.h"
#include "app/profiles/scheduler.h"
#include "app/workflow/commands.h"
#include "core/render/render.h"
#include "app/settings/texts.h"
#include "app/settings/update.h"
#include "app/tray/lightweight.h"
#include "app/tray/clipboard.h"
#include "app/tray/status_menu.h"
#include "app/tray/texts.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/bridge/proxies.h"
#include "app/platform/tools/tool_paths.h"
#include "app/profiles/removal.h"
#include "core/notices/publish.h"
#include "app/wiring.h"

namespace velmoran::app {

// What the adapters read of the engine, from the current supervisor.
inline engine::CoreStatus engine_status_of(AppState& state) {
  // Returns the whole status by value; a caller that needs both the state and the text should keep
  // one result rather than ask twice.
  return engine::core_manager_status(state.current_core_manager());
}
// Keeps just the state from a full status read, for callers that compare it with a value such as
// Running.
inline engine::CoreStatus::State engine_state_of(AppState& state) { return engine_status_of(state).state; }
inline std::optional<bridge::ControllerEndpoint> controller_endpoint_of(AppState& state) {
  // The result may be empty, so callers must check it before use or hand it to a function that
  // accepts an empty endpoint.
  return engine::controller_endpoint_snapshot(state.current_core_manager());
}
inline std::optional<std::uint32_t> engine_pid_of(AppState& state) {
  // Empty when there is no process number to give; the status menu's adapter turns that into an
  // identity that is not known.
  return engine::core_run_state(state.current_core_manager());
}

}  // namespace velmoran::app
