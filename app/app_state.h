#pragma once
// The one state object of the running application, built once by setup and registered with the
// shell. Only the composition root (setup and its wiring) works on it: every subsystem is handed
// the narrow interface of what it needs. The shared state is owned by the state services (the
// store, the configuration change, the phase); each other part has its own lock. The parts that other
// subsystems own are held by pointer, so that this header only names their types.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/data/instance_lock.h"
#include "app/state/app_phase.h"
#include "app/state/config_change.h"
#include "app/state/operation_slot.h"
#include "app/state/store_service.h"
#include "app/state/workflow_lock.h"
#include "core/store/store_file.h"

namespace velmoran::platform {
class Shell;
}

namespace velmoran::app {

namespace engine {
struct CoreManager;
class SupervisorCell;
}  // namespace engine
namespace sysproxy {
class SysproxyController;
}
namespace settings {
struct ActivityState;
}
namespace monitor {
struct TrafficStats;
}

// The parts in declaration order, which is also the order of their release: the destructor
// releases them one by one in this order (the instance lock first), where C++ on its own would
// destroy the members in the reverse order.
struct AppState {
  AppState(InstanceLock lock, core::Store store, std::shared_ptr<engine::CoreManager> manager,
           std::unique_ptr<sysproxy::SysproxyController> sysproxy, std::filesystem::path data_dir,
           platform::Shell* app);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  HeldInstanceLock instance_lock;
  std::unique_ptr<state::StoreService> store;
  // Before the configuration-change lock; the profiles' imports and the package import share it.
  state::WorkflowLock workflow;
  std::unique_ptr<engine::SupervisorCell> core_manager;
  // One engine restart at a time: the core commands' and the network guard's recovery.
  state::OperationSlot engine_restart;
  std::unique_ptr<sysproxy::SysproxyController> sysproxy;
  std::unique_ptr<settings::ActivityState> activity;
  std::filesystem::path data_dir;
  platform::Shell* app;
  std::unique_ptr<monitor::TrafficStats> traffic_stats;

  state::AppPhase phase;
  // One configuration change at a time; its lock is taken before the store's.
  std::unique_ptr<state::ConfigChangeService> changes;

  // The current engine supervisor (a new shared reference).
  std::shared_ptr<engine::CoreManager> current_core_manager();
};

// Registers the state; a second registration is dropped (its parts released) and the first stays.
bool manage_app_state(platform::Shell& app, std::unique_ptr<AppState> state);
AppState* app_state_lookup(platform::Shell& app);

}  // namespace velmoran::app
