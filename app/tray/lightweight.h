#pragma once
// Lightweight mode: the windows go while the engine, the system proxy and the status menu stay.
#include "app/platform/shell/shell.h"

namespace velmoran::app::tray {

// Unless the application is exiting: closes the windows "notifications" and "main" (the caller has
// stopped the UI's traffic, connections and logs streams).
void enter_lightweight_mode(platform::WindowHost& windows, platform::MainThread& main, bool exiting);

}  // namespace velmoran::app::tray
