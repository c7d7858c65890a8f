// test-label: tray
// Lightweight mode against the headless shell: with an engine to hand over the main window goes
// (the notifications window decides whether that was the last window), the window feeds stop and
// the application leaves the Dock; without one, or during an exit, the window only hides or nothing
// happens.
#include <gtest/gtest.h>

#include "app/platform/shell/headless/headless_shell.h"
#include "app/tray/lightweight.h"

namespace velmoran::app::tray {
namespace {

class FakeHost final : public LightweightHost {
 public:
  bool preparing_to_exit() override { return exiting; }
  Result<std::optional<std::uint32_t>> check_core_handoff() override {
    ++handoff_checks;
    return handoff;
  }
  void set_lightweight_flag(bool on) override { flag = on; }
  void stop_window_streams() override { streams_stopped = true; }

  bool exiting = false;
  Result<std::optional<std::uint32_t>> handoff = std::optional<std::uint32_t>(4242);
  int handoff_checks = 0;
  std::optional<bool> flag;
  bool streams_stopped = false;
};

platform::WindowSpec window_spec(const std::string& label) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = "index.html";
  return spec;
}

TEST(TrayLightweightMode, EachStateOfTheApplicationGivesItsOwnOutcome) {
  using Handoff = Result<std::optional<std::uint32_t>>;
  struct Case {
    const char* name;
    bool exiting;
    Handoff handoff;
    bool notifications_window;
    // What follows: the main window's fate, the flag, the feeds, the activation policy.
    enum class Main { Kept, Hidden, Destroyed } main;
    std::optional<bool> flag;
    bool streams_stopped;
    std::optional<platform::ActivationPolicy> policy;
  };
  using M = Case::Main;
  const auto accessory = platform::ActivationPolicy::Accessory;
  const std::vector<Case> cases = {
      {"an engine to hand over, no other window", false, std::optional<std::uint32_t>(4242), false, M::Destroyed, true,
       true, accessory},
      {"the notifications window still there: not the last window", false, std::optional<std::uint32_t>(4242), true,
       M::Destroyed, false, true, accessory},
      {"no engine runs: the window only hides", false, std::optional<std::uint32_t>(), false, M::Hidden, std::nullopt,
       false, std::nullopt},
      {"the handoff fails: the window only hides", false, fail(core::Message::verbatim("no controller")), false,
       M::Hidden, std::nullopt, false, std::nullopt},
      {"the application prepares to exit: nothing", true, std::optional<std::uint32_t>(4242), false, M::Kept,
       std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window_spec("main")));
    if (c.notifications_window) {
      ASSERT_TRUE(shell.create_window(window_spec("notifications")));
    }
    FakeHost host;
    host.exiting = c.exiting;
    host.handoff = c.handoff;
    enter_lightweight_mode(shell, host);
    const auto main = shell.window("main");
    switch (c.main) {
      case M::Kept: EXPECT_TRUE(main && main->visible); break;
      case M::Hidden: EXPECT_TRUE(main && !main->visible); break;
      case M::Destroyed: EXPECT_FALSE(main); break;
    }
    EXPECT_EQ(host.handoff_checks, c.exiting ? 0 : 1);
    EXPECT_EQ(host.flag, c.flag);
    EXPECT_EQ(host.streams_stopped, c.streams_stopped);
    EXPECT_EQ(shell.activation_policy(), c.policy);
    EXPECT_EQ(shell.has_window("notifications"), c.notifications_window);
  }
}

// The flag is in place before the window goes: the shell raises the last-window exit request while
// it destroys the window, and that request must find the flag set.
TEST(TrayLightweightMode, TheFlagIsSetBeforeTheWindowIsDestroyed) {
  platform::HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_spec("main")));
  FakeHost host;
  std::optional<bool> flag_when_destroyed;
  shell.set_window_event_handler([&](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEvent::Kind::Destroyed && e.label == "main") flag_when_destroyed = host.flag;
  });
  enter_lightweight_mode(shell, host);
  EXPECT_EQ(flag_when_destroyed, std::optional<bool>(true));
}

}  // namespace
}  // namespace velmoran::app::tray
