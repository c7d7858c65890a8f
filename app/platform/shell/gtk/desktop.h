#pragma once
// The real window's backend as the entry chooses it, in neutral terms: what it is built from, and
// the factory that opens the display and builds it. Nothing here names GTK or WebKit.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/assets/asset_table.h"
#include "app/platform/shell/shell.h"

namespace velmoran::platform {

// One rendition of the application's icon: its size in pixels and its PNG bytes.
struct IconImage {
  int size = 0;
  std::string_view png;
};

struct DesktopShellOptions {
  const AssetTable* assets = nullptr;
  std::string policy;  // the security policy of every HTML page, before its digests and nonce
  std::string identifier, product_name, version;
  std::filesystem::path web_data_dir;  // web storage and caches (inside the private data directory)
  // Under automation every web view is built controlled by automation, and a WebDriver session
  // started through the web context drives the main window.
  bool automation = false;
  std::string automation_name;  // the browserName a WebDriver client asks for
  // Shell commands ("plugin:<module>|<command>") are refused unless granted to the calling window.
  std::function<bool(const std::string& label, const std::string& command)> granted;
  // The schemes whose links this executable is registered to open.
  std::vector<std::string> deep_link_schemes;
  // The application's icon (constant data of the executable): the renditions, smallest first, give
  // the windows' icons, the About dialog's logo and the desktop's icon theme, with the scalable
  // source beside them.
  std::vector<IconImage> icons;
  std::string_view icon_svg;
};

// Opens the display and builds the shell: packaged assets under the policy, the grants, web storage
// in the given folder, autostart through the XDG entry of this executable. Registers this executable
// as the handler of the deep-link schemes and installs its icon into the user's icon theme (a failure
// is only logged).
std::expected<std::unique_ptr<Shell>, std::string> make_desktop_shell(DesktopShellOptions options);

}  // namespace velmoran::platform
