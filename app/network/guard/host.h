#pragma once
// What the network guard works with: the application's state services, which it reads, locks and
// marks itself, and the host that answers what only the engine supervisor and the TUN switch know.
// The root's wiring composes both; tests hand the real services and a host whose answers they set.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/engine/bridge/controller.h"
#include "app/engine/status.h"
#include "app/language/result.h"
#include "app/network/sysproxy/controller.h"
#include "app/notifications/center.h"
#include "app/platform/clock/clock.h"
#include "app/state/app_phase.h"
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/operation_slot.h"
#include "app/state/store_service.h"

namespace velmoran::app::guard {

// The engine as the current supervisor sees it, read at one moment.
struct EngineView {
  engine::CoreStatus status = engine::CoreStatus::stopped();
  std::optional<std::uint32_t> pid;
  // The running engine's controller port and secret.
  std::optional<bridge::ControllerEndpoint> endpoint;
};

// The guard's business with the engine and TUN; every question is cheap.
class GuardHost {
 public:
  virtual ~GuardHost() = default;
  virtual EngineView engine() const = 0;
  // The executable of the engine the current supervisor runs.
  virtual std::filesystem::path engine_executable() const = 0;
  // Stops the engine through the current supervisor: true when the stop was verified.
  virtual bool stop_engine() = 0;
  // Starts the engine the settings need and waits until it runs: the failure's message otherwise.
  [[nodiscard]] virtual Result<> start_engine_and_wait() = 0;
  // SIGTERM to the running child engine, recorded so that the supervisor starts it again when it
  // exits cleanly; false when no running child could be signalled.
  virtual bool signal_core_graceful_restart() = 0;
  // The TUN switch itself (no operation lock taken: the watchdog holds the configuration-change
  // lock, marks the change and counts the revision around it).
  [[nodiscard]] virtual Result<> switch_tun(bool enable) = 0;
  // The notice of a TUN switch's result under the source and code, as the switch commands report it.
  virtual void report_tun_switch_result(const std::string& source, const std::string& code, const Result<>& result) = 0;
  // One line of the engine decision log; a failure is swallowed.
  virtual void decision_log(const std::string& line) = 0;
};

struct GuardContext {
  platform::Clock& clock;
  std::filesystem::path data_dir;
  // The stored settings, read as snapshots (never under the writer lock).
  const state::StoreService& store;
  // The configuration-change lock (waited for by the watchdog's recoveries, tried without waiting
  // by the guard's engine restart), the mark of a change under way and the revision.
  state::ConfigChangeService& changes;
  const state::AppPhase& phase;
  // Page events and the status menu's rebuild.
  state::Events& events;
  notifications::Publisher notices;
  // The engine restart's slot, tried without waiting.
  state::OperationSlot& engine_restart;
  sysproxy::SysproxyController& sysproxy;
  GuardHost& host;
};

}  // namespace velmoran::app::guard
