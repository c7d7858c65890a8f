#pragma once
// TUN switching: turns the engine's TUN capture on or off and keeps three things consistent: the
// stored preference `tun_enable`, the running engine (changed in place through the controller when
// it can be, else restarted, for TUN from the authorized copy) and the user's own proxy settings,
// set aside while TUN runs with the application's system proxy off and put back when TUN ends. A
// switch that fails part-way rolls all three back and says what it could not undo.
//
// Lock order: the application's operation lock (the whole switch), then, one at a time and briefly,
// the store lock, the enabled-port cell, takeover_lock (inside the suspension and restore
// operations) and the engine manager's locks. None is held across a controller request, the
// route wait or a sleep.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/engine/bridge/controller.h"
#include "app/engine/ensure.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/tun/routes.h"
#include "app/notifications/center.h"
#include "app/platform/shell/shell.h"
#include "app/state/config_change.h"

namespace velmoran::app::tun {

// What the switch and the TUN commands ask of the rest of the application.
class TunMediator {
 public:
  virtual ~TunMediator() = default;
  struct EngineSettings {
    bool tun_enable = false;
    std::uint16_t mixed_port = 0;
    bool singbox = false;
  };
  // Read under the store lock.
  virtual EngineSettings engine_settings() = 0;
  // Sets `tun_enable` and saves the store; after a failed save the document holds the old value
  // again and the answer is the save error's text.
  [[nodiscard]] virtual Result<> save_tun_enable(bool enable) = 0;
  // Runs one configuration change of the engine settings through the configuration-change
  // transaction, which takes the operation lock itself.
  [[nodiscard]] virtual Result<> change_engine_settings(const std::function<void(core::EngineConfig&)>& change) = 0;
  virtual void refresh_status_menu() = 0;
};

struct TunContext {
  engine::EngineHost& engine;  // the supervisor: managers, clock, data dir
  sysproxy::SysproxyController& sysproxy;
  // The configuration-change lock, the exit phase, the change-in-progress mark and the revision.
  state::ConfigChangeService& changes;
  TunMediator& app;
  platform::EventEmitter& events;
  notifications::Publisher notices;
};

// Takes the operation lock for the whole switch; refused while the application prepares to exit;
// marks a configuration change as running and counts it.
[[nodiscard]] Result<> switch_tun_guarded(TunContext& ctx, bool enable);
// The switch itself; the caller holds the operation lock.
[[nodiscard]] Result<> switch_tun(TunContext& ctx, bool enable);

// Polls (at once, then every 100 ms for 10 s) the engine's log, its status and the routing table
// until a utun default-route entry appears that the baseline lacks.
[[nodiscard]] Result<> wait_tun_routes(TunContext& ctx, const OwnerSet& baseline);

// The engine's report that TUN could not listen, from the tail of its output log: the text after
// the last "msg=" of the first such line there (the whole line when it has none), quotes trimmed;
// " " when that is empty; empty when the tail has no such line or cannot be read as UTF-8.
std::string stdio_log_marker(const std::filesystem::path& log);

// Whether the applied configuration already has the shape in which switching "tun.enable" alone
// turns the capture on: auto-route, the gvisor stack, native DNS mode, fake-ip DNS and the sniffer
// (its value is the answer).
bool can_hot_toggle_tun(const std::string& config_text);
// The configuration with "tun.enable" set; none when it has no "tun" mapping or does not parse.
std::optional<std::string> set_config_tun_enable(const std::string& config_text, bool enable);
// PATCH /configs {"tun":{"enable":…}}; errors "patch tun: {}" and "patch tun: HTTP {}".
[[nodiscard]] Result<> patch_tun_enable(const bridge::ControllerEndpoint& endpoint, bool enable);

// The notice of a switch's result under the source and code (the "sysproxy.restorePending" error
// when TUN went off but the user's settings are still set aside).
void report_tun_switch_result(TunContext& ctx, const std::string& source, const std::string& code,
                              const Result<>& result);
// Emits "tun://status" with the bare boolean; a failed emit is ignored.
void tun_status_event(platform::EventEmitter& events, bool enabled);

// After a configuration change or a profile removal: the system proxy restored and, while TUN is
// on, the user's settings from before the takeover put back from the TUN journal, with one
// decision-log line of what the routing table shows.
[[nodiscard]] Result<> tun_cleanup_report(TunContext& ctx);

// The set_tun command: progress notice, the guarded switch, result notice, both status events and
// the status menu.
[[nodiscard]] Result<> set_tun_command(TunContext& ctx, bool enable);

}  // namespace velmoran::app::tun
