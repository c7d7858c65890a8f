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

// The arguments of a launch that are links of one of the schemes (the scheme compared without case).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);
// Delivers the deep links among this launch's arguments as the "deep-link://new-url" event (a JSON
// array of the links); nothing when there are none. Called once setup has registered its listener.
void deliver_launch_deep_links(platform::Shell& app, const std::vector<std::string>& schemes,
                               const std::vector<std::string>& args);

}  // namespace velmoran::app::profiles
