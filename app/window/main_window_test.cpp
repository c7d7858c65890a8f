// test-label: shell
#include "app/window/main_window.h"

#include <gtest/gtest.h>

#include "app/platform/shell/headless/headless_shell.h"

namespace velmoran::app::window {
namespace {

// Answers the window's questions from plain fields: a test sets `theme` to choose what counts as
// stored and reads `presented` to see how often a presentation was reported.
class FakeApp final : public MainWindow::Mediator {
 public:
  std::string stored_theme() override { return theme; }
  void main_window_presented() override { ++presented; }
  std::string theme = "system";
  int presented = 0;
};

// Keeps the payloads in the order they were emitted and as raw JSON, so the page logs comes back
// with its quotes, as "logs".
std::vector<std::string> gotos(platform::HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.emitted())
    if (e.event == "ui://goto") out.push_back(e.payload);
  return out;
}

TEST(MainWindow, APresentationRebuildsAMissingWindowOrSendsAnOpenOneToThePage) {
  platform::HeadlessShell shell;
  FakeApp app;
  app.theme = "light";
  MainWindow window(shell, shell, shell, app);

  // Gone: built hidden on the page, in the stored theme's colours, then shown.
  window.present_main_window("settings");
  // Repeats until a pass runs nothing, so that main-thread work queued by earlier main-thread work
  // is done before the checks.
  while (shell.drain_main() > 0) {
  }
  auto w = shell.window(kMainWindowLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, "index.html?goto=settings");
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->background, (platform::Rgba{246, 247, 249, 255}));
  EXPECT_EQ(shell.activation_policy(), platform::ActivationPolicy::Regular);
  EXPECT_EQ(app.presented, 1);
  // A rebuilt window gets its page through the URL alone, so no goto event may go out as well.
  EXPECT_TRUE(gotos(shell).empty());

  // Open: brought to the front and told the page.
  ASSERT_TRUE(shell.hide_window(kMainWindowLabel));
  window.present_main_window("logs");
  while (shell.drain_main() > 0) {
  }
  EXPECT_TRUE(shell.window(kMainWindowLabel)->visible);
  EXPECT_EQ(gotos(shell), std::vector<std::string>{R"("logs")"});
  EXPECT_EQ(app.presented, 2);
}

TEST(MainWindow, ThemesSetTheAppearanceAndTheChromeColours) {
  using platform::Theme;
  platform::HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(startup_main_window_spec()));
  struct Case {
    const char* theme;
    std::optional<Theme> system;
    std::optional<Theme> appearance;
    platform::Rgba background;
  } cases[] = {
      {"light", Theme::Dark, Theme::Light, kLightChrome},   {"dark", Theme::Light, Theme::Dark, kDarkChrome},
      {"system", Theme::Dark, std::nullopt, kDarkChrome},   {"system", Theme::Light, std::nullopt, kLightChrome},
      {"", Theme::Dark, std::nullopt, kDarkChrome},         {"Dark", Theme::Light, std::nullopt, kLightChrome},
      {"system", std::nullopt, std::nullopt, kLightChrome},  // the system cannot tell: light
  };
  for (const auto& c : cases) {
    // The cases share one window, so each sets the system's side before applying its theme. The
    // order matters too: the first "system" row follows "dark", so it passes only if the earlier
    // Dark appearance is cleared back to none. "Dark" with a capital is no known name and follows
    // the system, here to light.
    shell.set_window_theme(kMainWindowLabel, c.system);
    apply_window_theme(shell, kMainWindowLabel, c.theme);
    const auto w = shell.window(kMainWindowLabel);
    EXPECT_EQ(w->appearance, c.appearance) << c.theme;
    EXPECT_EQ(w->background, c.background) << c.theme;
  }
}

TEST(MainWindow, AWindowThatFollowsTheSystemTakesItsNewColours) {
  platform::HeadlessShell shell;
  FakeApp app;
  MainWindow window(shell, shell, shell, app);
  // Following starts before there is a window, and the change announced further down must still
  // reach the one created later.
  window.follow_system_theme();
  ASSERT_TRUE(shell.create_window(startup_main_window_spec()));
  window.apply_theme("system");
  EXPECT_EQ(shell.window(kMainWindowLabel)->background, kLightChrome);

  shell.set_window_theme(kMainWindowLabel, platform::Theme::Dark);
  shell.system_theme_changed();
  EXPECT_EQ(shell.window(kMainWindowLabel)->background, kDarkChrome);

  // A theme of its own stays whatever the system does.
  app.theme = "light";
  window.apply_theme("light");
  // Ends on a dark system on purpose: a window still following it would now have kDarkChrome, so
  // finding kLightChrome proves the theme of its own won.
  shell.set_window_theme(kMainWindowLabel, platform::Theme::Light);
  shell.system_theme_changed();
  shell.set_window_theme(kMainWindowLabel, platform::Theme::Dark);
  shell.system_theme_changed();
  EXPECT_EQ(shell.window(kMainWindowLabel)->background, kLightChrome);
}

}  // namespace
}  // namespace velmoran::app::window
