#pragma once
// Deep links and second launches as far as the application shell needs them today: the
// single-instance callback and the listener of "deep-link://new-url" that setup registers. A
// stand-in: a link is received but not imported yet; the profiles subsystem replaces this file.
#include <string>
#include <vector>

#include "app/platform/shell/shell.h"

namespace velmoran::app::profiles {

// A second launch: its first deep link is handled, else the main window is shown.
void single_instance_callback(platform::Shell& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_deep_link_url(platform::Shell& app, const std::string& url);
void register_deep_link_listener(platform::Shell& app);

}  // namespace velmoran::app::profiles
