#pragma once
// What the parts of the controller link share: the application's state services and the mediator
// they are handed, the engine as the link reaches it (the supervisor of the moment and its
// controller endpoint), and the link's threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/engine/bridge/connections.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/manager.h"
#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/tasks/thread_scope.h"
#include "app/state/app_phase.h"
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/store_service.h"

namespace velmoran::core::notices {
struct Notifications;
}
namespace velmoran::core::traffic_stats {
class TrafficStatsStore;
}

namespace velmoran::app::link {

using bridge::ControllerEndpoint;

// What the link asks of the subsystems around it; the composition root answers. The application's
// state (the store, the configuration change, the application phase, the page events) the link
// reaches through the services in its context.
class LinkMediator {
 public:
  virtual ~LinkMediator() = default;

  // The engine supervisor of the moment (a new reference each time).
  virtual std::shared_ptr<engine::CoreManager> core_manager() const = 0;
  // The engine supervisor's start (waits for a start in progress; refused while exiting). The
  // caller holds the configuration-change lock.
  [[nodiscard]] virtual Result<> start_core_unless_preparing_to_exit() = 0;

  // The system proxy. Restoring and enabling it send its status to the page whatever the outcome.
  virtual bool system_proxy_enabled() const = 0;
  [[nodiscard]] virtual Result<> restore_system_proxy() = 0;
  [[nodiscard]] virtual Result<> enable_system_proxy(std::uint16_t port, bool with_takeover) = 0;

  // The status menu: the reload of its proxy groups, and its item's speed title (the empty text
  // removes it).
  virtual void spawn_proxy_groups_refresh(bool forced) = 0;
  virtual void show_tray_speed(const std::string& title) = 0;

  // The traffic statistics (none before they are loaded).
  virtual core::traffic_stats::TrafficStatsStore* traffic_stats() const = 0;
};

struct LinkContext {
  // The store: what the link reads of it, and the safe-mode recovery's commit.
  state::StoreService& store;
  // The configuration-change lock (held by the safe-mode recovery, tried by a delay test), the
  // proxy selection's lock, the change-in-progress mark and the revision.
  state::ConfigChangeService& changes;
  // Preparing to exit; safe mode.
  state::AppPhase& phase;
  // Events to the page; the status menu's rebuild.
  state::Events& events;
  platform::Clock& clock;
  core::notices::Notifications* notices;  // none: notices are dropped
  std::filesystem::path data_dir;         // the daily log files' folder is inside
  LinkMediator& app;
  // Finds the processes of the page's connections (none: no lookups).
  bridge::ConnectionProcessResolver resolver = {};
};

// The engine as the link reaches it, asked afresh at every use.
class LinkEngine {
 public:
  explicit LinkEngine(LinkMediator& app) : app_(app) {}
  std::shared_ptr<engine::CoreManager> manager() const { return app_.core_manager(); }
  engine::CoreStatus status() const { return engine::core_manager_status(manager()); }
  bool running() const { return status().state == engine::CoreStatus::State::Running; }
  // The controller endpoint of the engine that runs now.
  std::optional<ControllerEndpoint> endpoint() const;
  [[nodiscard]] Result<ControllerEndpoint> require_endpoint() const;
  // The endpoint a stream may open with (the secret travels in its URL): the running engine's,
  // while the process recorded as its owner is still that process. None otherwise: the stream
  // sends nothing and waits for the next endpoint the supervisor hands out.
  std::optional<ControllerEndpoint> stream_endpoint() const;

 private:
  LinkMediator& app_;
};

// The link's threads: in the process-wide group, each ended by the process's stop or by the
// link's, and waited for when the link goes.
class LinkThreads {
 public:
  LinkThreads() = default;
  ~LinkThreads() { stop_and_wait(); }
  LinkThreads(const LinkThreads&) = delete;
  LinkThreads& operator=(const LinkThreads&) = delete;

  // False when no thread could be started (the system refused one, or the link is going).
  bool spawn(std::function<void(std::stop_token)> body);
  // Requested once the link goes.
  std::stop_token stop_token() const { return scope_.stop_token(); }
  // Ends every thread's waits and waits until they have returned.
  void stop_and_wait() { scope_.stop_and_wait(); }

 private:
  // The link's threads are a scope of the process-wide group: either stop ends their waits.
  platform::ThreadScope scope_{platform::background_threads()};
};

}  // namespace velmoran::app::link
