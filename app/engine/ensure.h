#pragma once
// The one entry through which every start of the engine passes: ensure picks the engine executable
// (the installed mihomo or sing-box, or the privileged TUN copy), replaces the application's
// manager when the executable changes, renders and starts. Also the wait for the outcome, the start
// of the status menu and the recovery, and the delayed rebuild after an adopted engine died.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/engine/manager.h"
#include "app/engine/start.h"
#include "app/engine/status.h"
#include "app/language/result.h"
#include "app/state/config_change.h"
#include "core/store/store_schema.h"

namespace velmoran::app::engine {

// What the supervisor asks of the rest of the application; the composition root answers from the
// application state (which exists once has_state() says so).
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual bool has_state() = 0;
  virtual std::filesystem::path data_dir() = 0;
  virtual SupervisorCell& managers() = 0;
  // The configuration change: its lock (one configuration change, start or stop at a time) and
  // its runs, and through it the store (`store()`) and the application phase (`phase()`: preparing
  // to exit; safe mode, while which renders for a start leave the overrides out).
  virtual state::ConfigChangeService& changes() = 0;
  // The callback installed on every manager the supervisor creates.
  virtual StatusCallback status_callback() = 0;
  // The system proxy's port cell (none while the system proxy is off).
  virtual std::optional<std::uint16_t> system_proxy_port() = 0;
  [[nodiscard]] virtual Result<> suspend_system_proxy_for_tun() = 0;
  virtual void emit_sysproxy_status() = 0;
  virtual ConfigRenderer& renderer() = 0;
  // The clock, thread group and routing mode of the managers the supervisor creates.
  virtual SupervisorEnv supervisor_env() = 0;
};

// The current manager of the application.
inline std::shared_ptr<CoreManager> current_manager(EngineHost& host) { return host.managers().current(); }
// The user's routing mode ("rule", "global" or "direct"): every start and reload runs the engine in
// it, under its lock.
inline RoutingModeCell& routing_mode_cell(EngineHost& host) { return *host.supervisor_env().routing; }
// The routing mode as the pages and the status menu show it: the running engine's, else the one the
// next start runs.
std::string shown_routing_mode(EngineHost& host);
// What the engine runs while it starts or runs (with its controller port); none while no engine
// runs or nothing is known of its configuration.
std::optional<RunningConfig> shown_running_config(EngineHost& host);

// The caller holds the transaction lock. `doc`: the working copy of a configuration change, or
// none for the application's own document. `continues`: the restart history of the engine an
// automatic restart replaces (none for every other start, which begins a chain of its own).
[[nodiscard]] std::expected<void, StartError> ensure_core(EngineHost& host, core::StoreSchema* doc = nullptr,
                                                          std::optional<RestartHistory> continues = std::nullopt);
// The automatic restart after the unexpected exit of the child `pid` of `manager`, once the restart
// budget allowed it: under the transaction lock (a change under way finishes first), the engine is
// started again through ensure from what the store holds now, not from the configuration the exited
// engine ran; a change stored while the engine was down (a profile, the mixed port, another engine)
// is what the restart runs. Nothing happens when a stop, an adoption, a configuration hold or
// another start came first, when the manager was replaced, or while the application prepares to
// exit. Without the application state (early in the start-up, when nothing can have changed the
// store) the exited engine's configuration is spawned again.
void restart_core_after_exit(EngineHost& host, const std::shared_ptr<CoreManager>& manager, pid_t pid);
// The TUN copy that an ensure of the stored settings with TUN on starts, prepared now (the ensure
// then reuses it): a switch to TUN whose engine cannot have its copy is refused before the engine
// stops. The caller holds the transaction lock.
[[nodiscard]] Result<std::filesystem::path> prepare_tun_copy_for(EngineHost& host);
// Waits (at most 120 s, 100 ms apart, following a manager swap) until the engine runs.
[[nodiscard]] Result<> wait_core_started(EngineHost& host);
// The caller holds the transaction lock.
[[nodiscard]] std::expected<void, StartError> start_core_unless_preparing_to_exit(EngineHost& host);
// Thread body: 300 ms after an adopted engine died, starts the engine again unless the application
// is exiting or TUN is on. Never asks for administrator rights.
void rebuild_core_after_delay(EngineHost& host, std::stop_token stop);

}  // namespace velmoran::app::engine
