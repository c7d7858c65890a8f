#pragma once
// What the network guard asks of the rest of the application. The root's wiring answers it from
// the application state; tests answer it with a fixture. Every question is cheap and takes the lock
// it names for a moment only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/bridge/controller.h"
#include "app/engine/status.h"
#include "app/network/sysproxy/controller.h"
#include "app/notifications/center.h"
#include "app/state/operation_slot.h"
#include "app/platform/clock/clock.h"
#include "core/store/store_schema.h"

namespace velmoran::app::guard {

class GuardHost {
 public:
  virtual ~GuardHost() = default;
  virtual platform::Clock& clock() = 0;
  virtual std::filesystem::path data_dir() = 0;
  // The application prepares to exit (its exit phase is not 0).
  virtual bool preparing_to_exit() = 0;
  // A configuration change is being applied (the transition flag).
  virtual bool config_changing() = 0;
  virtual sysproxy::SysproxyController& sysproxy() = 0;
  // The current engine supervisor's status and process id.
  virtual engine::CoreStatus engine_status() = 0;
  virtual std::optional<std::uint32_t> engine_pid() = 0;
  // The running engine's controller port and secret.
  virtual std::optional<bridge::ControllerEndpoint> controller_endpoint() = 0;
  // Runs `read` while the store lock is held.
  virtual void with_store(const std::function<void(const core::StoreSchema&)>& read) = 0;
  // An event to every page; a failure is ignored.
  virtual void emit(const std::string& event, const std::string& json_payload) = 0;
  virtual notifications::Publisher notices() = 0;
  // The engine restart's slot and the configuration-change lock, tried without waiting: an empty
  // token or lock when another holder has them.
  virtual state::OperationSlot::Token try_hold_engine_restart() = 0;
  virtual std::unique_lock<std::mutex> try_lock_config_change() = 0;
  // Stops the engine through the current supervisor: true when the stop was verified.
  virtual bool stop_engine() = 0;
  // Starts the engine the settings need and waits until it runs: the failure's message otherwise.
  [[nodiscard]] virtual Result<> start_engine_and_wait() = 0;
  // The configuration-change lock, waited for (the runtime health watchdog's recoveries).
  virtual std::unique_lock<std::mutex> lock_config_change() = 0;
  // One line of the engine decision log; a failure is swallowed.
  virtual void decision_log(const std::string& line) = 0;
  // The TUN switch itself (no operation lock taken: the watchdog holds the configuration-change
  // lock, marks the change and counts the revision around it).
  [[nodiscard]] virtual Result<> switch_tun(bool enable) = 0;
  // The configuration-change flag (transition) and the configuration revision.
  virtual void set_config_changing(bool changing) = 0;
  virtual void count_config_revision() = 0;
  // The notice of a TUN switch's result under the source and code, as the switch commands report it.
  virtual void report_tun_switch_result(const std::string& source, const std::string& code, const Result<>& result) = 0;
  // The executable of the engine the current supervisor runs.
  virtual std::filesystem::path engine_executable() = 0;
  // SIGTERM to the running child engine, recorded so that the supervisor starts it again when it
  // exits cleanly; false when no running child could be signalled.
  virtual bool signal_core_graceful_restart() = 0;
  // "sysproxy://status" with the takeover as it is now.
  virtual void emit_sysproxy_status() = 0;
  // The status menu shows the takeover anew.
  virtual void refresh_status_menu() = 0;
};

}  // namespace velmoran::app::guard
