// test-label: shell
#include <gtest/gtest.h>

#include "app/platform/shell/headless/headless_shell.h"
#include "app/window/app_menu.h"

namespace velmoran::app::window {
namespace {

using platform::MenuItem;

// Checks the menu's texts and order as plain data, without a shell, then its click handling
// through the headless shell. The language cases include "en-US" and an empty code, which must
// both give the Chinese titles.
TEST(AppMenu, TitlesFollowTheStoredLanguageExactly) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"en", "Settings…", "Edit", "Window"},
      {"zh", "设置…", "编辑", "窗口"},
      {"en-US", "设置…", "编辑", "窗口"},
      {"", "设置…", "编辑", "窗口"},
  };
  for (const auto& [lang, settings, edit, window] : cases) {
    const auto menu = app_menu_items(lang, "Velmoran");
    // An assertion rather than an expectation, because the lines below index all three submenus.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Velmoran");
    EXPECT_EQ(menu[0].items[1].label, settings) << lang;
    EXPECT_EQ(menu[1].label, edit) << lang;
    EXPECT_EQ(menu[2].label, window) << lang;
  }
  const auto menu = app_menu_items("en", "Velmoran");
  std::vector<std::string> first;
  // Separators get no id, so a dash stands in for each and one comparison covers the whole order.
  for (const auto& i : menu[0].items) first.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
  EXPECT_EQ(first, (std::vector<std::string>{"about", "app-settings", "-", "services", "-", "hide", "hide_others", "-",
                                             "quit"}));
  EXPECT_EQ(menu[0].items[1].accelerator, "CmdOrControl+,");
  EXPECT_EQ(menu[1].items.size(), 7u);
  EXPECT_EQ(menu[2].items.size(), 4u);
}

TEST(AppMenu, OnlyTheSettingsItemOpensSettings) {
  platform::HeadlessShell shell;
  int opened = 0;
  ASSERT_TRUE(build_app_menu(shell, "en", "Velmoran", [&] { ++opened; }).has_value());
  // "quit" is an id from the built menu and "other-menu-item" is not; neither may reach the
  // callback.
  shell.click_menu_item("quit");
  shell.click_menu_item("other-menu-item");
  EXPECT_EQ(opened, 0);
  shell.click_menu_item(kSettingsItemId);
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace velmoran::app::window
