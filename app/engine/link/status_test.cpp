// test-label: controller
// The status fan-out: the core://status event of each state, the recovery and crash notices, the
// system proxy put back after a crash, and the one safe-mode recovery of a configuration parse
// error.
#include "app/engine/link/test_support.h"

#include "app/language/message_language.h"
#include "core/fs/fault.h"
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
  EXPECT_TRUE(h.link.streams().speed_history().samples().empty());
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
  EXPECT_EQ(h.app.log(), (std::vector<std::string>{"restore_system_proxy", "refresh_tray_menu"}));
  const auto lines = h.notice_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error sysproxy.restoreFailed sysproxy-core-recovery resolved"),
            lines.end());

  // This time the restore fails: a notice with the retry action, and still the status menu's rebuild.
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
  EXPECT_EQ(f.app.log(), (std::vector<std::string>{"restore_system_proxy", "refresh_tray_menu"}));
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
  engine::test::stage_status(*h.app.manager, {State::Starting, ""});
  h.link.fanout().core_status_handler({State::Crashed, "old crash"});
  // A configuration change reports the status itself.
  h.changes.set_changing(true);
  h.app.set_status({State::Crashed, "during a change"});
  EXPECT_TRUE(h.events.names().empty());
  EXPECT_TRUE(h.notice_lines().empty());
}

// The stored document of the recovery tests: one enabled override.
void with_enabled_override(LinkHarness& h) {
  h.edit(
      [](core::StoreSchema& s) { s.overrides = {{"o1", "rules", core::OverrideKind::Merge, true, "", std::nullopt}}; });
}
bool override_enabled(const core::StoreSchema& s) { return !s.overrides.empty() && s.overrides.front().enabled; }
bool safe_mode_noticed(LinkHarness& h) {
  const auto lines = h.notice_lines();
  return std::count(lines.begin(), lines.end(), "warning core.safeMode core-safe-mode") == 1;
}

TEST(StatusFanOut, AParseErrorStartsOneSafeModeRecovery) {
  platform::ManualClock clock;  // the 200 ms polls pass at once
  LinkHarness h(clock);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
    h.app.start_core = [&h]() -> Result<> {
      engine::test::stage_status(*h.app.manager, {State::Running, ""});  // the supervisor's start succeeded
      return {};
    };
  }
  with_enabled_override(h);
  h.edit([](core::StoreSchema& s) {
    s.engine.mixed_port = 7001;
    s.engine.tun_enable = true;
  });
  h.app.set_status({State::Crashed, "Parse config error: yaml: line 3"});
  ASSERT_TRUE(wait_until([&] { return h.app.called("refresh_tray_menu") == 2; }, 5s));
  EXPECT_TRUE(engine::test::config_error_hold(*h.app.manager));
  EXPECT_TRUE(h.phase.safe_mode());
  const std::vector<std::string> expected = {"restore_system_proxy", "refresh_tray_menu", "start_core",
                                             "enable_system_proxy 7001 true", "refresh_tray_menu"};
  EXPECT_EQ(h.app.log(), expected);
  const auto lines = h.notice_lines();
  EXPECT_EQ(lines.front(), "warning core.safeMode core-safe-mode");
  // The overrides are disabled in the live document and on disk.
  EXPECT_FALSE(override_enabled(h.store.snapshot()->schema));
  auto saved = core::open_store(h.dir.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(override_enabled(saved->schema));

  // A second parse error while the flag stands starts nothing.
  engine::test::stage_status(*h.app.manager, {State::Crashed, "Parse config error: again"});
  h.link.fanout().core_status_handler({State::Crashed, "Parse config error: again"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.app.called("start_core"), 1u);
}

TEST(StatusFanOut, ARecoveryThatFindsTheUserMovedOnChangesNothing) {
  platform::ManualClock clock;
  LinkHarness h(clock);
  with_enabled_override(h);
  auto operation = h.changes.lock();  // held by the user's engine start
  h.app.set_status({State::Crashed, "Parse config error: x"});
  EXPECT_TRUE(h.phase.safe_mode());
  engine::test::stage_status(*h.app.manager, {State::Starting, ""});
  operation.unlock();
  // The abandoned recovery leaves no flag behind.
  ASSERT_TRUE(wait_until([&] { return !h.phase.safe_mode(); }, 5s));
  EXPECT_TRUE(override_enabled(h.store.snapshot()->schema));
  EXPECT_EQ(h.app.called("start_core"), 0u);
  const auto lines = h.notice_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning core.safeMode core-safe-mode"), 0);
}

TEST(StatusFanOut, AnEngineThatNeverRunsLeavesTheProxyOffButStillNotices) {
  platform::ManualClock clock;
  LinkHarness h(clock);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
  }
  h.app.set_status({State::Crashed, "Parse config error: x"});
  ASSERT_TRUE(wait_until([&] { return safe_mode_noticed(h); }, 5s));
  EXPECT_EQ(h.app.called("enable_system_proxy 7897 false"), 0u);
  EXPECT_GE(clock.monotonic(), std::chrono::milliseconds(100 * 200 - 200));  // a hundred polls
  EXPECT_EQ(h.notice_lines().front(), "warning core.safeMode core-safe-mode");
}

TEST(StatusFanOut, SafeModeReportsEveryFailingStep) {
  set_message_language("en");
  platform::ManualClock clock;
  LinkHarness h(clock);
  with_enabled_override(h);
  {
    std::lock_guard lock(h.app.mu);
    h.app.proxy_on = true;
    h.app.enable_result = fail(core::Message::verbatim("Failed to enable system proxy: denied"));
    h.app.start_core = [&h]() -> Result<> {
      engine::test::stage_status(*h.app.manager, {State::Running, ""});
      return {};
    };
  }
  core::fs::ScopedFsFaults faults;
  faults.arm({core::fs::FsOp::Write, ENOSPC, h.dir.path() / "store.json"});
  h.app.set_status({State::Crashed, "Parse config error: x"});
  ASSERT_TRUE(wait_until([&] { return safe_mode_noticed(h); }, 5s));
  std::string details;
  {
    std::lock_guard lock(h.notices.mu);
    for (const auto& n : h.notices.notices)
      if (n.code == "core.safeMode") details = n.details;
  }
  EXPECT_TRUE(details.starts_with("store save: ")) << details;
  EXPECT_NE(details.find("No space left on device"), std::string::npos) << details;
  EXPECT_TRUE(details.ends_with("\nsystem proxy: Failed to enable system proxy: denied")) << details;
  // The failed save left the document as it was, and the engine was started all the same.
  EXPECT_TRUE(override_enabled(h.store.snapshot()->schema));
  EXPECT_EQ(h.app.called("start_core"), 1u);
  EXPECT_TRUE(h.phase.safe_mode());
}

}  // namespace
}  // namespace velmoran::app::link
