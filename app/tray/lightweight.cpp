#include "app/tray/lightweight.h"

#include "app/platform/log/log.h"
#include "app/window/main_window.h"

namespace velmoran::app::tray {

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

}  // namespace velmoran::app::tray
