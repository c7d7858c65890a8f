// test-label: exit
// The exit flow of the real executable with the stand-in engine and the macOS tool stand-ins: a full
// exit, a termination signal answered as a system shutdown, lightweight mode and its way back, and a
// light quit whose guard (started for real by the launchctl stand-in) restores the proxy when the
// engine dies, or stands down when the application comes back; the next start shows the guard's
// result.
#include "app/lifecycle/process_support.h"

namespace velmoran::app::lifecycle::process_tests {
namespace {

// Every case starts from the same point: the application has started on a fresh home and taken the
// system proxy over, so its engine runs and the user's settings are known from before.
class ExitProcess : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    original_ = home_.reported();
    app_.emplace(home_);
    ASSERT_TRUE(app_->ready()) << app_->trace();
    ASSERT_TRUE(app_->take_over());
    engine_ = home_.engine_pid();
    ASSERT_TRUE(engine_ && alive(*engine_));
  }
  void TearDown() override {
    app_.reset();
    home_.kill_leftovers();
    ProcessTest::TearDown();
  }

  // Ends the application with a light quit (the engine stays) and lets it go.
  void quit_lightly() {
    app_->send("tray quit-light");
    EXPECT_EQ(app_->wait_exit(), 0);
    EXPECT_NE(app_->trace().find("notification \"Velmoran quit lightly\""), std::string::npos);
    app_.reset();
  }

  Home home_;
  std::map<std::string, core::sysproxy::ServiceSnapshot> original_;
  std::optional<App> app_;
  std::optional<pid_t> engine_;
};

TEST_F(ExitProcess, AFullExitRestoresTheProxyAndStopsTheEngine) {
  ASSERT_TRUE(home_.proxy_is_ours());
  app_->send("tray quit");
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_EQ(home_.reported(), original_);
  EXPECT_FALSE(alive(*engine_));
  EXPECT_FALSE(fs::exists(home_.data() / "sysproxy-journal.json"));
  EXPECT_FALSE(fs::exists(home_.data() / "app.pid"));
}

// SIGTERM is the system's request to terminate (a log-out or shutdown): it is answered only after the
// exit work, once, with yes.
TEST_F(ExitProcess, ATerminationSignalIsAnsweredAfterTheExitWork) {
  ::kill(app_->child().pid(), SIGTERM);
  ::kill(app_->child().pid(), SIGTERM);  // a second request while the first is owed starts nothing new
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_NE(app_->trace().find("terminate-requested"), std::string::npos);
  EXPECT_EQ(home_.reported(), original_);
  EXPECT_FALSE(alive(*engine_));
}

// Lightweight mode from the status menu: the main window goes while the engine, the proxy and the
// process stay; the exit request of the last window going is absorbed once; "open" builds the
// window again, and the full quit then puts everything back.
TEST_F(ExitProcess, LightweightModeReleasesTheWindowAndKeepsTheEngineAndTheProcess) {
  auto count = [&](const std::string& line) {
    const std::string t = app_->trace();
    int n = 0;
    for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(count("window-created main "), 1);
  ASSERT_EQ(count("window-created notifications "), 0) << app_->trace();
  app_->send("tray lightweight-quit");
  ASSERT_TRUE(eventually([&] { return count("window-closed main\n") == 1; })) << app_->trace();
  app_->send("exit");
  // Still there, still serving, the engine and the proxy untouched.
  EXPECT_EQ(app_->ipc("core_status").rfind("ok {\"state\":\"Running\"", 0), 0u);
  EXPECT_FALSE(app_->child().try_wait());
  EXPECT_TRUE(alive(*engine_));
  EXPECT_TRUE(home_.proxy_is_ours());
  EXPECT_TRUE(fs::exists(home_.data() / "app.pid"));

  app_->send("tray open");
  EXPECT_TRUE(eventually([&] { return count("window-created main ") == 2; })) << app_->trace();
  app_->send("tray quit");
  EXPECT_EQ(app_->wait_exit(), 0);
  EXPECT_EQ(home_.reported(), original_);
  EXPECT_FALSE(alive(*engine_));
}

TEST_F(ExitProcess, ALightQuitKeepsTheEngineAndItsGuardRestoresTheProxyWhenTheEngineDies) {
  quit_lightly();
  const auto engine = home_.engine_pid();
  ASSERT_TRUE(engine && alive(*engine));
  EXPECT_TRUE(home_.proxy_is_ours());
  EXPECT_TRUE(fs::exists(home_.data() / "kernel-guard-session.json"));
  EXPECT_FALSE(fs::exists(home_.data() / "app.pid"));
  const fs::path plist =
      home_.data().parent_path().parent_path() / "LaunchAgents/com.norvale.velmoran.kernel-guard.plist";
  EXPECT_TRUE(fs::exists(plist));
  const auto guard = home_.guard_pid();
  ASSERT_TRUE(guard);

  // The engine dies: the guard puts the user's settings back, leaves its result and ends.
  ::kill(*engine, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(*guard); }));
  EXPECT_EQ(home_.reported(), original_);
  EXPECT_FALSE(fs::exists(home_.data() / "sysproxy-journal.json"));
  EXPECT_FALSE(fs::exists(home_.data() / "kernel-guard-session.json"));
  ASSERT_TRUE(fs::exists(home_.data() / "kernel-guard-result.json"));

  // The next start publishes the result as a notice and removes the file and the agent.
  App next(home_);
  ASSERT_TRUE(next.ready());
  const std::string snapshot = next.ipc("notification_snapshot");
  EXPECT_NE(snapshot.find("\"code\":\"kernel.guard\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("Owned proxy settings were restored"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.data() / "kernel-guard-result.json"));
  EXPECT_FALSE(fs::exists(plist));
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
}

TEST_F(ExitProcess, TheNextStartEndsTheGuardAndTakesTheEngineBack) {
  quit_lightly();
  const auto engine = home_.engine_pid();
  const auto guard = home_.guard_pid();
  ASSERT_TRUE(engine && guard);
  App next(home_);
  ASSERT_TRUE(next.ready());
  EXPECT_TRUE(eventually([&] { return !alive(*guard); }));
  EXPECT_FALSE(fs::exists(home_.data() / "kernel-guard-session.json"));
  EXPECT_TRUE(alive(*engine));
  EXPECT_TRUE(home_.proxy_is_ours());
  EXPECT_EQ(next.ipc("core_status").rfind("ok {\"state\":\"Running\"", 0), 0u);
  // Its full exit puts everything back.
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_EQ(home_.reported(), original_);
  EXPECT_FALSE(alive(*engine));
}

}  // namespace
}  // namespace velmoran::app::lifecycle::process_tests
