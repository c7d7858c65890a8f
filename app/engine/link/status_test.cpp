// test-label: controller
// The status fan-out: the core://status event of each state, the recovery and crash notices, the
// system proxy put back after a crash, and the one safe-mode recovery of a configuration parse
// error.
#include "app/engine/link/test_support.h"

#include "app/settings/language/message_language.h"
#include "core/notices/publish.h"

namespace velmoran::app::link {
namespace {

using namespace test;

TEST(StatusFanOut, EachStateIsAnnouncedOnceWithoutAMessage) {
  LinkHarness h;
  h.app.set_status({State::Starting, ""});
  h.app.set_status({State::Running, ""}, 42);  // no endpoint: no stream starts
  h.app.set_status({State::Stopped, ""});
  EXPECT_EQ(h.events.of("core://status"),
            (std::vector<std::string>{R"({"state":"Starting"})", R"({"state":"Running"})", R"({"state":"Stopped"})"}));
  EXPECT_TRUE(h.notice_lines().empty());          // nothing failed before: no recovery notice
  EXPECT_EQ(h.app.called("groups_refresh"), 1u);  // the status menu reloads its groups when it runs
  // A stopped engine blanks the status item and empties the speed history.
  EXPECT_EQ(h.app.speed_titles().back(), "");
  EXPECT_TRUE(h.state.speed_history.samples().empty());
}

TEST(StatusFanOut, RunningAfterAnOpenFailurePostsTheRecovery) {
  LinkHarness h;
  core::notices::publish_result_notice(&h.notices, "core-failure", "core.crashed", std::string("exit 2"));
  h.app.set_status({State::Running, ""}, 42);
  // The success takes the failure's place (same operation) and resolves it.
  EXPECT_EQ(h.notice_lines(), (std::vector<std::string>{"success core.recovered core-failure resolved"}));
  // With the failure resolved (the recovery replaced it) nothing more is posted.
  h.app.set_status({State::Running, ""}, 43);
  EXPECT_EQ(h.notice_lines().size(), 1u);
}

TEST(StatusFanOut, ACrashWithTheProxyOffPostsTheCrashOnly) {
  LinkHarness h;
  h.app.set_status({State::Crashed, "exit status 1"});
  EXPECT_EQ(h.events.of("core://status"),
            (std::vector<std::string>{R"({"state":"Crashed","message":"exit status 1"})"}));
  EXPECT_EQ(h.notice_lines(), (std::vector<std::string>{"error core.crashed core-failure"}));
  {
    std::lock_guard lock(h.notices.mu);
    EXPECT_EQ(h.notices.notices.front().details, "exit status 1");
  }
  EXPECT_EQ(h.app.called("restore_system_proxy"), 0u);
  EXPECT_EQ(h.app.called("emit_sysproxy_status"), 0u);
  EXPECT_EQ(h.app.called("refresh_tray_menu"), 0u);
}

TEST(StatusFanOut, ACrashPutsTheSystemProxyBack) {
  LinkHarness h;
  // An earlier crash whose restore failed left its notice open.
  auto earlier =
      core::notices::new_notice(core::notices::NoticeKind::Error, "sysproxy.restoreFailed", "sysproxy-core-recovery");
  core::notices::publish_notice(&h.notices, earlier);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
  }
  h.app.set_status({State::Crashed, "killed"});
  EXPECT_EQ(h.app.log(),
            (std::vector<std::string>{"restore_system_proxy", "emit_sysproxy_status", "refresh_tray_menu"}));
  const auto lines = h.notice_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error sysproxy.restoreFailed sysproxy-core-recovery resolved"),
            lines.end());

  // This time the restore fails: a notice with the retry action, and still the status event.
  LinkHarness f;
  {
    std::lock_guard lock(f.app.mu);
    f.app.proxy_on = true;
    f.app.restore_result = fail(core::Message::verbatim("networksetup refused"));
  }
  std::vector<std::string> logged;
  std::mutex logged_mu;
  platform::log::set_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mu);
    logged.emplace_back(line);
  });
  f.app.set_status({State::Crashed, "killed"});
  platform::log::set_sink(nullptr);
  EXPECT_EQ(f.app.called("emit_sysproxy_status"), 1u);
  std::lock_guard lock(f.notices.mu);
  const auto& n = f.notices.notices.front();
  EXPECT_EQ(n.code, "sysproxy.restoreFailed");
  EXPECT_EQ(n.details, "networksetup refused");
  EXPECT_EQ(n.actions, (std::vector<core::notices::NoticeAction>{core::notices::NoticeAction::RetrySystemProxy,
                                                                 core::notices::NoticeAction::Diagnostics}));
  std::lock_guard lines_lock(logged_mu);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"[velmoran] core crash system proxy recovery failed: networksetup refused"}));
}

TEST(StatusFanOut, AReplacedOrMidChangeCrashProducesNothing) {
  LinkHarness h;
  // The status moved on before the handler ran.
  {
    std::lock_guard lock(h.app.manager->status_mu);
    h.app.manager->cell.status = {State::Starting, ""};
  }
  h.link.core_status_handler({State::Crashed, "old crash"});
  // A configuration change reports the status itself.
  h.app.changing = true;
  h.app.set_status({State::Crashed, "during a change"});
  EXPECT_TRUE(h.events.names().empty());
  EXPECT_TRUE(h.notice_lines().empty());
}

TEST(StatusFanOut, AParseErrorStartsOneSafeModeRecovery) {
  platform::ManualClock clock;  // the 200 ms polls pass at once
  LinkHarness h(clock);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
    h.app.start_core = [&h]() -> Result<> {
      std::lock_guard lock(h.app.manager->status_mu);  // the supervisor's start succeeded
      h.app.manager->cell.status = {State::Running, ""};
      return {};
    };
  }
  h.app.port = 7001;
  h.app.tun = true;
  h.app.set_status({State::Crashed, "Parse config error: yaml: line 3"});
  ASSERT_TRUE(wait_until([&] { return h.app.called("refresh_tray_menu") == 2; }, 5s));
  {
    std::lock_guard lock(h.app.manager->status_mu);
    EXPECT_TRUE(h.app.manager->cell.config_error_hold);
  }
  EXPECT_TRUE(h.app.safe_mode.load());
  const auto calls = h.app.log();
  const std::vector<std::string> expected = {
      "restore_system_proxy",          "emit_sysproxy_status", "refresh_tray_menu",
      "admin_prompt_withdrawn",        "disable_overrides",    "start_core",
      "enable_system_proxy 7001 true", "emit_sysproxy_status", "refresh_tray_menu",
      "admin_prompt_allowed"};
  ASSERT_TRUE(wait_until([&] { return h.app.log().size() == expected.size(); }, 5s));
  EXPECT_EQ(h.app.log(), expected);
  const auto lines = h.notice_lines();
  EXPECT_EQ(lines.front(), "warning core.safeMode core-safe-mode");

  // A second parse error while the flag stands starts nothing.
  {
    std::lock_guard lock(h.app.manager->status_mu);
    h.app.manager->cell.status = {State::Crashed, "Parse config error: again"};
  }
  h.link.core_status_handler({State::Crashed, "Parse config error: again"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.app.called("disable_overrides"), 1u);
}

TEST(StatusFanOut, ARecoveryThatFindsTheUserMovedOnChangesNothing) {
  platform::ManualClock clock;
  LinkHarness h(clock);
  std::unique_lock operation(h.app.operation);  // held by the user's engine start
  h.app.set_status({State::Crashed, "Parse config error: x"});
  {
    std::lock_guard lock(h.app.manager->status_mu);
    h.app.manager->cell.status = {State::Starting, ""};
  }
  operation.unlock();
  ASSERT_TRUE(wait_until([&] { return h.app.called("admin_prompt_allowed") == 1; }, 5s));
  EXPECT_EQ(h.app.called("disable_overrides"), 0u);
  EXPECT_EQ(h.app.called("start_core"), 0u);
  const auto lines = h.notice_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning core.safeMode core-safe-mode"), 0);
  EXPECT_FALSE(h.app.safe_mode.load());  // the abandoned recovery leaves no flag behind
}

TEST(StatusFanOut, AnEngineThatNeverRunsLeavesTheProxyOffButStillNotices) {
  platform::ManualClock clock;
  LinkHarness h(clock);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
  }
  h.app.set_status({State::Crashed, "Parse config error: x"});
  ASSERT_TRUE(wait_until([&] { return h.app.called("admin_prompt_allowed") == 1; }, 5s));
  EXPECT_EQ(h.app.called("enable_system_proxy 7897 false"), 0u);
  EXPECT_GE(clock.monotonic(), std::chrono::milliseconds(100 * 200 - 200));  // a hundred polls
  EXPECT_EQ(h.notice_lines().front(), "warning core.safeMode core-safe-mode");
}

TEST(StatusFanOut, SafeModeReportsEveryFailingStep) {
  platform::ManualClock clock;
  LinkHarness h(clock);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
    h.app.save_result = fail(core::Message::verbatim("Save failed: io: No space left on device (os error 28)"));
    h.app.enable_result = fail(core::Message::verbatim("Failed to enable system proxy: denied"));
    h.app.start_core = [&h]() -> Result<> {
      std::lock_guard lock(h.app.manager->status_mu);
      h.app.manager->cell.status = {State::Running, ""};
      return {};
    };
  }
  h.app.set_status({State::Crashed, "Parse config error: x"});
  ASSERT_TRUE(wait_until([&] { return h.app.called("admin_prompt_allowed") == 1; }, 5s));
  std::string details;
  {
    std::lock_guard lock(h.notices.mu);
    for (const auto& n : h.notices.notices)
      if (n.code == "core.safeMode") details = n.details;
  }
  EXPECT_EQ(details,
            "store save: Save failed: io: No space left on device (os error 28)\n"
            "system proxy: Failed to enable system proxy: denied");
  EXPECT_TRUE(h.app.safe_mode.load());
}

}  // namespace
}  // namespace velmoran::app::link
