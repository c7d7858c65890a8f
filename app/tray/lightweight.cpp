#include "app/tray/lightweight.h"

#include "app/platform/log/log.h"
#include "app/window/main_window.h"

namespace velmoran::app::tray {

void enter_lightweight_mode(platform::WindowHost& windows, LightweightHost& app) {
  if (app.preparing_to_exit()) return;
  const std::string main = window::kMainWindowLabel;
  auto handoff = app.check_core_handoff();
  if (!handoff || !*handoff) {
    // No engine to hand over (or the handoff failed, which is not the user's concern here): the
    // window only hides, and the Dock icon and the feeds stay.
    if (windows.has_window(main)) (void)windows.hide_window(main);
    return;
  }
  // Set before the window goes: its destruction may raise the last-window exit request at once.
  // With the notifications window still there, closing the main window is not the last one going.
  app.set_lightweight_flag(!windows.has_window("notifications"));
  app.stop_window_streams();
  if (windows.has_window(main)) (void)windows.close_window(main);
  if (auto r = windows.set_activation_policy(platform::ActivationPolicy::Accessory); !r)
    platform::log::warn("lightweight mode: activation policy: {}", r.error());
}

}  // namespace velmoran::app::tray
