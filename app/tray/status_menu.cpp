#include "app/tray/status_menu.h"

#include <cstdio>
#include <iostream>

#include "app/app_state.h"
#include "app/lifecycle/run_events.h"
#include "app/platform/log/log.h"

namespace velmoran::app::tray {

std::expected<void, std::string> install_status_menu(platform::Shell&) { return {}; }
void spawn_proxy_groups_refresh(platform::Shell&, bool) {}
void refresh_tray_menu(platform::Shell&) {}  // the status menu has nothing to show yet

void enter_lightweight_mode(platform::Shell& app) {
  AppState* state = app_state_lookup(app);
  if (state && state->exit_phase.load(std::memory_order_acquire) != 0) return;
  // No engine stream runs before the controller link exists; the windows go.
  auto close = [&app] {
    (void)app.close_window("notifications");
    (void)app.close_window(kMainWindowLabel);
  };
  if (app.on_main_thread()) close();
  else if (auto r = app.dispatch_main(close); !r) platform::log::error("lightweight mode: {}", r.error());
}

int run_status_menu_helper() {
  // Without a status bar the helper only keeps its protocol channel: it ends when its input ends.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace velmoran::app::tray
