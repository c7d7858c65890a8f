#pragma once
// Deep links and second launches as far as the application shell needs them today: the
// single-instance callback and the listener of "deep-link://new-url" that setup registers, and the
// links of the first launch. A stand-in: a link is received but not imported yet; the profiles
// subsystem replaces the handling.
#include <string>
#include <vector>

#include "app/platform/shell/shell.h"
#include "app/window/main_window.h"

namespace velmoran::app::profiles {

// A second launch: its first deep link is handled, else the main window is shown.
void single_instance_callback(window::Presenter& window, const std::vector<std::string>& args, const std::string& cwd);
void handle_deep_link_url(const std::string& url);
// The listener of "deep-link://new-url": the payload is a JSON array of links.
void on_deep_link_event(const std::string& payload);

// The arguments of a launch that are links of one of the schemes (the scheme compared without case).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);
// Delivers the deep links among this launch's arguments as the "deep-link://new-url" event (a JSON
// array of the links); nothing when there are none. Called once setup has registered its listener.
void deliver_launch_deep_links(platform::Shell& app, const std::vector<std::string>& schemes,
                               const std::vector<std::string>& args);

}  // namespace velmoran::app::profiles
