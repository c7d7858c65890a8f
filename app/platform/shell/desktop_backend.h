#pragma once
// The real window's backend as the entry chooses it, in neutral terms: what it is built from, and
// the factories that build it. Nothing here names GTK or WebKit.
//
// The backend and every library of the desktop (the toolkit, the web engine, the status item, the
// notification service's client) live in modules beside the executable, loaded at run time by the
// modes that show something. The window's module carries them all: the window loads it at its
// start, the core guard when it first posts a notification. The status-menu helper loads the
// status item's module instead, which carries the toolkit and the status item's library only, so
// that a process showing nothing but the item maps no web engine. The executable itself links none
// of them, so the modes that show nothing (the script worker, a second launch that hands its
// arguments over) start without them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/assets/asset_table.h"
#include "app/platform/modules/modules.h"
#include "app/platform/shell/shell.h"
#include "app/platform/shell/status_item_process.h"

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

// The module's one entry point: extern "C" const DesktopBackend* velmoran_desktop_backend().
inline constexpr const char* kDesktopModuleEntry = "velmoran_desktop_backend";
// Changes whenever the table or the types it passes change shape.
inline constexpr std::uint32_t kDesktopBackendVersion = 2;

// What the module offers. The executable and its module are built together from one tree; the
// version and the sizes tell a module of another build apart before any factory is called.
struct DesktopBackend {
  std::uint32_t version = kDesktopBackendVersion;
  std::size_t table_size = sizeof(DesktopBackend);
  std::size_t options_size = sizeof(DesktopShellOptions);
  // Opens the display and builds the shell (see the module's gtk/desktop.h).
  std::expected<std::unique_ptr<Shell>, std::string> (*make_shell)(DesktopShellOptions options) = nullptr;
  // The poster of the desktop's notification service; post() blocks until the service answers.
  std::shared_ptr<NotificationPoster> (*make_notification_poster)(std::string app_name) = nullptr;
};

using DesktopBackendEntry = const DesktopBackend*();

// The status item's module (kStatusItemModuleName) is what the status-menu helper loads.
// Its one entry point: extern "C" const StatusItemBackend* velmoran_status_item_backend().
inline constexpr const char* kStatusItemModuleEntry = "velmoran_status_item_backend";
inline constexpr std::uint32_t kStatusItemBackendVersion = 1;

struct StatusItemBackend {
  std::uint32_t version = kStatusItemBackendVersion;
  std::size_t table_size = sizeof(StatusItemBackend);
  // The status-menu helper's loop on the desktop; fails without a display.
  std::expected<std::unique_ptr<StatusItemProcess>, std::string> (*make_status_item_process)() = nullptr;
};

using StatusItemBackendEntry = const StatusItemBackend*();

// Loads the module at `module` (RTLD_NOW, RTLD_LOCAL; never unloaded) and checks its table.
[[nodiscard]] std::expected<const DesktopBackend*, std::string> load_desktop_backend(
    const std::filesystem::path& module);

// The module beside this executable (its directory through /proc/self/exe, never the library path
// or the working directory), loaded on the first call; every later call answers the same.
[[nodiscard]] std::expected<const DesktopBackend*, std::string> desktop_backend();

// The same for the status item's module: loads the module at `module` and checks its table.
[[nodiscard]] std::expected<const StatusItemBackend*, std::string> load_status_item_backend(
    const std::filesystem::path& module);

// The status item's module beside this executable, found and loaded as desktop_backend() finds and
// loads the window's; it never loads the window's module.
[[nodiscard]] std::expected<const StatusItemBackend*, std::string> status_item_backend();

// A poster of the desktop's notification service that loads the module only when it first posts;
// without the module every post fails with the loader's text.
std::shared_ptr<NotificationPoster> make_on_demand_desktop_notification_poster(std::string app_name);

}  // namespace velmoran::platform
