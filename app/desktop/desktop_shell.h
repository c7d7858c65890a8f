#pragma once
// The hooks that put the real window into the application: the automation switch, the GTK shell built
// from the packaged configuration (with the autostart and deep-link registrations of this system), and
// the deep links of the first launch.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config/app_config.h"
#include "app/platform/shell/gtk/gtk_shell.h"

namespace velmoran::app::desktop {

inline constexpr const char* kAutomationFlag = "--velmoran-automation";
// The browserName that a WebDriver client asks for.
inline constexpr const char* kAutomationName = "velmoran";

// Whether the command line asks for automation. Release builds refuse it (one line on standard error).
bool automation_requested(int argc, char** argv);

// Opens the display and builds the shell: packaged assets under the release policy, the grants, web
// storage under <data dir>/webview, autostart through the XDG entry. Registers this executable as the
// handler of the deep-link scheme (a failure is only logged).
std::expected<std::unique_ptr<platform::GtkShell>, std::string> make_gtk_shell(const AppConfig& config,
                                                                               const std::filesystem::path& data_dir,
                                                                               bool automation);

// Delivers the deep links among this launch's arguments as the "deep-link://new-url" event (a JSON
// array of the links); nothing when there are none. Call once setup has registered its listener.
void deliver_launch_deep_links(platform::Shell& app, const AppConfig& config, const std::vector<std::string>& args);

}  // namespace velmoran::app::desktop
