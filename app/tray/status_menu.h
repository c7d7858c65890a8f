#pragma once
// The status menu as far as the application shell needs it today: its part of the application
// state, the installation and loaders that setup starts, the lightweight mode and the helper
// process mode. A stand-in: there is no status item yet, so nothing is shown or loaded; the
// status-menu subsystem replaces this file.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell/shell.h"

namespace velmoran::app::tray {

struct TrayState {
  std::vector<std::string> groups;
};

std::expected<void, std::string> install_status_menu();
void spawn_proxy_groups_refresh(bool flag);
// Rebuilds the status menu from the application state.
void refresh_tray_menu();
// The status item's speed title (two lines), or none for the empty text.
void show_speed_title(const std::string& title);
// Unless the application is exiting: closes the windows "notifications" and "main" (the caller has
// stopped the UI's traffic, connections and logs streams); the engine, the system proxy and the
// status item stay.
void enter_lightweight_mode(platform::WindowHost& windows, platform::MainThread& main, bool exiting);
// What the status menu's exit items ask of the application.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // "quit": clears the lightweight permission and asks the shell to exit with code 0 (a full exit).
  virtual void quit() = 0;
  // "quit-light": the light quit, on a thread of its own.
  virtual void quit_lightly() = 0;
  // "lightweight-quit": the windows close, the engine and the system proxy stay.
  virtual void enter_lightweight_mode() = 0;
};
// The status menu's action dispatch by item id; ids it does not know are ignored.
void dispatch_tray_action(TrayActions& app, std::string_view id);

// The status-menu helper process: serves its protocol until standard input ends; answers the status.
int run_status_menu_helper();

}  // namespace velmoran::app::tray
