/*
 * Joins the packaged configuration to the GTK shell and to this system's desktop entries.
 * make_gtk_shell starts the toolkit, fills the shell's options from the configuration and hands
 * over callbacks for grants and autostart. Links from the command line take a separate path:
 * deliver_launch_deep_links sends them as an event to a shell that already exists.
 */
#include "app/desktop/desktop_shell.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/config/packaged.h"
#include "app/platform/shell/gtk/xdg.h"

namespace velmoran::app::desktop {

bool automation_requested(int argc, char** argv) {
  bool asked = false;
  // Starts at 1 because argv[0] is the program name, and skips null entries, which strcmp cannot
  // take.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], kAutomationFlag) == 0) asked = true;
#ifdef VELMORAN_RELEASE
  if (asked) std::fprintf(stderr, "[velmoran] %s is refused in release builds\n", kAutomationFlag);
  return false;
#else
  return asked;
#endif
}

std::expected<std::unique_ptr<platform::GtkShell>, std::string> make_gtk_shell(const AppConfig& config,
                                                                               const std::filesystem::path& data_dir,
                                                                               bool automation) {
  if (auto r = platform::GtkShell::init_toolkit(); !r) return std::unexpected(r.error());
  const std::filesystem::path program = current_executable();
  platform::GtkShellOptions o;
  o.assets = &packaged_assets();
  o.policy = config.policy;
  o.identifier = config.identifier;
  o.product_name = config.product_name;
  o.version = config.version;
  o.web_data_dir = data_dir / "webview";
  o.automation = automation;
  o.automation_name = kAutomationName;
  // This callback keeps a reference to config, so the caller's AppConfig must outlive the shell
  // that receives it. The autostart callback below copies program instead, because that path is a
  // local of this function.
  o.granted = [&config](const std::string& label, const std::string& command) {
    return command_granted(config, label, command);
  };
  o.autostart_enabled = [] { return autostart_enabled(); };
  o.set_autostart = [program](bool enabled) { return set_autostart(program, enabled); };
  // Without a known executable path there is nothing to register, and the shell is still built.
  if (!program.empty())
    if (auto r = register_url_handler(program, config.deep_link_schemes); !r)
      std::fprintf(stderr, "[velmoran] deep-link registration: %s\n", r.error().c_str());
  return std::make_unique<platform::GtkShell>(std::move(o));
}

void deliver_launch_deep_links(platform::Shell& app, const AppConfig& config, const std::vector<std::string>& args) {
  auto links = deep_links_in(args, config.deep_link_schemes);
  if (links.empty()) return;
  app.deliver_native_event("deep-link://new-url", nlohmann::json(links).dump());
}

}  // namespace velmoran::app::desktop
