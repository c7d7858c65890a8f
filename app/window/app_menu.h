#pragma once
// The application menu: the product's submenu with About, Settings…, Hide and Quit, then Edit and
// Window, with the usual key equivalents. Settings… is the one item of the application's own.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"
#include "core/base/message.h"

namespace velmoran::app::window {

inline constexpr const char* kSettingsItemId = "app-settings";

// The English text when the language code is exactly "en", else the Chinese one.
std::string localized_text(std::string_view lang, const core::TextPair& text);

// The three submenus in the stored UI language `lang`.
std::vector<platform::MenuItem> app_menu_items(std::string_view lang, const std::string& product_name);

// Builds the menu once and sets it as the application's menu; `open_settings` runs when Settings… is
// chosen (the setup passes the presentation of the main window on the Settings page).
[[nodiscard]] Result<> build_app_menu(platform::Shell& app, std::string_view lang, const std::string& product_name,
                                      std::function<void()> open_settings);

}  // namespace velmoran::app::window
