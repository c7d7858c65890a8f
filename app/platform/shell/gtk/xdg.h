#pragma once
// The Linux registrations of the desktop shell, as the freedesktop.org specifications define them:
// start at login through an XDG autostart entry, and the deep-link scheme through a desktop entry
// that handles x-scheme-handler/<scheme> and is the default application for it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::platform::xdg {

inline constexpr const char* kDesktopEntryName = "com.norvale.velmoran.desktop";
// The icon's name in the icon theme, which the desktop entries name.
inline constexpr const char* kIconName = "com.norvale.velmoran";

// One PNG rendition of the icon: its size in pixels and its bytes.
struct IconFile {
  int size = 0;
  std::string_view png;
};

// $XDG_CONFIG_HOME (absolute) or $HOME/.config; $XDG_DATA_HOME or $HOME/.local/share.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_config_home();
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_data_home();

// The Exec value that runs `program` with `args` (desktop-entry quoting and escaping).
std::string desktop_exec(const std::filesystem::path& program, const std::vector<std::string>& args);

[[nodiscard]] std::expected<bool, std::string> autostart_enabled();
[[nodiscard]] std::expected<void, std::string> set_autostart(const std::filesystem::path& program, bool enabled);

// Writes the desktop entry that opens links of the schemes with `program` and makes it the default
// handler of each; files are only rewritten when their contents change.
[[nodiscard]] std::expected<void, std::string> register_url_handler(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& schemes);

// Installs the icon into the user's hicolor theme: $XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps and
// scalable/apps, named after kIconName; files are only rewritten when their contents change.
[[nodiscard]] std::expected<void, std::string> install_icon(const std::vector<IconFile>& pngs, std::string_view svg);

// This executable's path.
std::filesystem::path current_executable();

}  // namespace velmoran::platform::xdg
