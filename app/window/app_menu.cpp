/*
 * Describes the application menu as a tree of plain items and hands it to the shell with one click
 * handler. The file-local helpers fill in just the fields their kind of item needs,
 * `app_menu_items` nests them into submenus, and `build_app_menu` ties the result to the callback.
 */
#include "app/window/app_menu.h"

#include "app/window/texts.h"

namespace velmoran::app::window {

namespace {

using platform::MenuItem;

MenuItem predefined(const char* role) {
  MenuItem m;
  m.kind = MenuItem::Kind::Predefined;
  // The role travels in the id, and no label is set here.
  m.id = role;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItem::Kind::Submenu;
  m.label = std::move(title);
  m.items = std::move(items);
  return m;
}

}  // namespace

std::string localized_text(std::string_view lang, const core::TextPair& text) {
  // The match is on the whole code, so "en-US" gets `text.zh`.
  return std::string(lang == "en" ? text.en : text.zh);
}

std::vector<MenuItem> app_menu_items(std::string_view lang, const std::string& product_name) {
  MenuItem settings;
  settings.kind = MenuItem::Kind::Custom;
  // The click handler in `build_app_menu` compares against this same constant; with two different
  // ids Settings… would do nothing.
  settings.id = kSettingsItemId;
  settings.label = localized_text(lang, texts::settings);
  settings.accelerator = "CmdOrControl+,";
  return {
      submenu(product_name, {predefined("about"), settings, separator(), predefined("services"), separator(),
                             predefined("hide"), predefined("hide_others"), separator(), predefined("quit")}),
      submenu(localized_text(lang, texts::edit),
              {predefined("undo"), predefined("redo"), separator(), predefined("cut"), predefined("copy"),
               predefined("paste"), predefined("select_all")}),
      submenu(localized_text(lang, texts::window),
              {predefined("minimize"), predefined("maximize"), separator(), predefined("close_window")}),
  };
}

[[nodiscard]] Result<> build_app_menu(platform::Shell& app, std::string_view lang, const std::string& product_name,
                                      std::function<void()> open_settings) {
  // A failure is the desktop's own words.
  return with_outside_words(app.set_app_menu(app_menu_items(lang, product_name),
                                             [open_settings = std::move(open_settings)](const std::string& id) {
                                               // Ids of other items fall through without effect.
                                               // The second test skips an empty callback, since
                                               // calling an empty `std::function` throws.
                                               if (id == kSettingsItemId && open_settings) open_settings();
                                             }));
}

}  // namespace velmoran::app::window
