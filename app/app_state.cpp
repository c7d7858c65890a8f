/*
 * Assembles the application's shared state from parts built elsewhere, takes it apart again in a
 * fixed order, and files it with the shell under its type, AppState. Registration hands the unique
 * pointer to the shell, so later users get a plain pointer from app_state_lookup().
 */
#include "app/app_state.h"

#include "app/engine/manager.h"
#include "app/monitor/traffic.h"
#include "app/network/sysproxy/controller.h"
#include "app/platform/shell/shell.h"
#include "app/settings/activity.h"

namespace velmoran::app {

// The members initialise in the header's declaration order, whatever the order of this list.
// changes is declared last because it needs *store and phase already constructed; moving it above
// either would hand it an unbuilt object.
AppState::AppState(InstanceLock lock, core::Store store_in, std::shared_ptr<engine::CoreManager> manager,
                   std::unique_ptr<sysproxy::SysproxyController> sysproxy_in, std::filesystem::path dir,
                   platform::Shell* app_in)
    : instance_lock(std::move(lock)),
      store(std::make_unique<state::StoreService>(std::move(store_in))),
      core_manager(std::make_unique<engine::SupervisorCell>(std::move(manager))),
      sysproxy(std::move(sysproxy_in)),
      activity(settings::load_daily_state(dir)),
      data_dir(dir),
      app(app_in),
      traffic_stats(monitor::load_traffic_stats(dir)),
      changes(std::make_unique<state::ConfigChangeService>(*store, phase)) {}

AppState::~AppState() {
  instance_lock.release();  // closes app.lock's descriptor, if it is still there
  // Goes ahead of store, from which it was built.
  changes.reset();
  store.reset();         // the document in memory only: nothing is written
  core_manager.reset();  // the supervisor itself ends with its last handle
  sysproxy.reset();
  activity.reset();
  data_dir = std::filesystem::path();
  app = nullptr;
  traffic_stats.reset();
}

std::shared_ptr<engine::CoreManager> AppState::current_core_manager() { return core_manager->current(); }

bool manage_app_state(platform::Shell& app, std::unique_ptr<AppState> state) {
  return app.manage<AppState>(std::move(state));
}

AppState* app_state_lookup(platform::Shell& app) { return app.state<AppState>(); }

}  // namespace velmoran::app
