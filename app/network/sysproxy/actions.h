#pragma once
// The takeover actions that the web UI (and the status menu) ask for: the system-proxy switch, the
// diagnosis page's two fixes and the user's bypass list. Each re-reads what it acts on under the
// configuration-change lock and the takeover lock instead of trusting the page that asked.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/engine/manager.h"
#include "app/network/sysproxy/controller.h"
#include "app/notifications/center.h"
#include "app/platform/shell/shell.h"
#include "app/state/app_phase.h"
#include "app/state/config_change.h"

namespace velmoran::app::sysproxy {

// What the actions ask of the rest of the application.
class TakeoverMediator {
 public:
  virtual ~TakeoverMediator() = default;
  struct EngineSettings {
    std::uint16_t mixed_port = 0;
    bool tun_enable = false;
  };
  // Read under the store lock.
  virtual EngineSettings engine_settings() = 0;
  virtual engine::CoreStatus::State engine_state() = 0;
  // "off", "inactive", "unknown" or "ready": whether TUN captures traffic now.
  virtual std::string tun_capture_state(bool tun_enable) = 0;
  // The stored bypass list, and its replacement through the store's commit (the error is the
  // commit's message: "Save failed: …" with what could not be verified).
  virtual std::vector<std::string> stored_bypass() = 0;
  [[nodiscard]] virtual Result<> save_bypass(const std::vector<std::string>& entries) = 0;
  // Starts the engine for the system-proxy switch and waits until it runs, or says why not.
  [[nodiscard]] virtual Result<> start_engine_and_wait() = 0;
  // The status menu shows the takeover anew.
  virtual void refresh_status_menu() = 0;
};

struct TakeoverContext {
  SysproxyController& sysproxy;
  platform::EventEmitter& events;
  notifications::Publisher notices;
  // Its lock is held by every configuration change and by these actions (taken before the
  // takeover lock).
  state::ConfigChangeService& changes;
  // No action starts while the application prepares to exit.
  const state::AppPhase& phase;
  TakeoverMediator& app;
};

// The system-proxy switch of the status menu and the window: off when on (the user's settings
// back), on for the mixed port when off (starting the engine first when it does not run).
[[nodiscard]] Result<> toggle_system_proxy(TakeoverContext& ctx);
// The result notice of a switch: success, the engine-missing notice (action settings) or the
// failure (action diagnostics), under the source.
void core_missing_notice(const notifications::Publisher& notices, const std::string& source, const Result<>& result);
// The sysproxy_toggle command: progress notice, switch, status event, status menu, result notice.
[[nodiscard]] Result<> sysproxy_toggle_command(TakeoverContext& ctx);

// The diagnosis fixes, with their frame (status event, status menu, result notice under
// "diagnostics-proxy").
[[nodiscard]] Result<> diagnosis_disable_sysproxy(TakeoverContext& ctx);

// The shell command that sends a terminal's traffic through the engine's mixed port.
std::string terminal_proxy_command(std::uint16_t port);
[[nodiscard]] Result<> diagnosis_enable_sysproxy(TakeoverContext& ctx);

// The set_proxy_bypass command: the normalized list as saved, or the error text.
[[nodiscard]] Result<std::vector<std::string>> set_proxy_bypass(TakeoverContext& ctx,
                                                                const std::vector<std::string>& entries);
// Re-applies a bypass list to the services the running system proxy holds and makes it the live
// copy; takes takeover_lock.
[[nodiscard]] Result<> apply_proxy_bypass(SysproxyController& controller, const std::vector<std::string>& entries);

}  // namespace velmoran::app::sysproxy
