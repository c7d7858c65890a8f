/*
 * Prepares the toolkit and the user's desktop registration, then builds the shell; only a toolkit
 * failure is returned from here as an error.
 */
#include "app/platform/shell/gtk/desktop.h"

#include "app/platform/log/log.h"
#include "app/platform/shell/gtk/gtk_shell.h"
#include "app/platform/shell/gtk/xdg.h"

namespace velmoran::platform {

[[nodiscard]] std::expected<std::unique_ptr<Shell>, std::string> make_desktop_shell(DesktopShellOptions options) {
  // Comes first: without a display nothing is registered or installed, and the GtkShell
  // constructor needs GTK initialised.
  if (auto r = GtkShell::init_toolkit(); !r) return std::unexpected(r.error());
  const std::filesystem::path program = xdg::current_executable();
  if (!program.empty())
    if (auto r = xdg::register_url_handler(program, options.deep_link_schemes); !r)
      log::warn("deep-link registration: {}", r.error());
  std::vector<xdg::IconFile> pngs;
  for (const auto& icon : options.icons) pngs.push_back({icon.size, icon.png});
  if (auto r = xdg::install_icon(pngs, options.icon_svg); !r) log::warn("icon installation: {}", r.error());
  // Moved only now, since the steps above read the schemes and icons.
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace velmoran::platform
