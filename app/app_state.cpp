#include "app/app_state.h"

#include "app/message_language.h"

namespace velmoran::app {

AppState::AppState(InstanceLock lock, core::Store store_in, std::shared_ptr<engine::CoreManager> manager,
                   std::unique_ptr<sysproxy::SysproxyState> sysproxy_in, std::filesystem::path dir,
                   platform::Shell* app_in)
    : instance_lock(std::move(lock)),
      store(std::move(store_in)),
      core_manager(std::move(manager)),
      sysproxy(std::move(sysproxy_in)),
      activity(settings::load_daily_state(dir)),
      data_dir(dir),
      app(app_in),
      update_auto_check(store.schema.update.auto_check),
      update_auto_download(store.schema.update.auto_download),
      traffic_stats(monitor::load_traffic_stats(dir)) {}

std::shared_ptr<engine::CoreManager> AppState::current_core_manager() {
  std::lock_guard lock(core_manager_mu);
  return core_manager;
}

bool manage_app_state(platform::Shell& app, std::unique_ptr<AppState> state) {
  return app.manage<AppState>(std::move(state));
}

AppState* app_state_lookup(platform::Shell& app) { return app.state<AppState>(); }

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试", "Application is preparing to exit; retry after canceling exit");
}

}  // namespace velmoran::app
