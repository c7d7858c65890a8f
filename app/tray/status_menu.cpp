#include "app/tray/status_menu.h"

#include <iostream>

#include "app/platform/log/log.h"
#include "app/window/main_window.h"

namespace velmoran::app::tray {

std::expected<void, std::string> install_status_menu() { return {}; }
void spawn_proxy_groups_refresh(bool) {}
void refresh_tray_menu() {}                   // the status menu has nothing to show yet
void show_speed_title(const std::string&) {}  // no status item to carry it yet

void enter_lightweight_mode(platform::WindowHost& windows, platform::MainThread& main, bool exiting) {
  if (exiting) return;
  // The UI's streams are stopped by the caller; the windows go.
  auto close = [&windows] {
    (void)windows.close_window("notifications");
    (void)windows.close_window(window::kMainWindowLabel);
  };
  if (main.on_main_thread())
    close();
  else if (auto r = main.dispatch_main(close); !r)
    platform::log::error("lightweight mode: {}", r.error());
}

void dispatch_tray_action(TrayActions& app, std::string_view id) {
  if (id == "quit")
    app.quit();
  else if (id == "quit-light")
    app.quit_lightly();
  else if (id == "lightweight-quit")
    app.enter_lightweight_mode();
}

int run_status_menu_helper() {
  // Without a status bar the helper only keeps its protocol channel: it ends when its input ends.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace velmoran::app::tray
