// test-label: exit_crash
// Kill -9 of the application at a random moment during a full exit and during a light quit: whatever
// the moment, the next start (which then quits in full) ends with the user's own proxy settings and
// no engine left running. Every trial starts the real executable twice with the stand-in engine.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "app/lifecycle/exit_flow.h"
#include "app/lifecycle/process_support.h"

namespace velmoran::app::lifecycle::process_tests {
namespace {

std::set<pid_t> children_of_this_process() {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

// The trials of one kind run in batches, each its own test case, so that they run side by side and
// each stays well inside the test time-out on a loaded two-core machine: a trial starts the
// executable twice (four times with the status-menu helpers) and runs some eighty tool stand-ins,
// which costs about ten seconds there, so a batch holds two trials.
constexpr int kBatches = 10;
constexpr int kTrialsPerBatch = 2;

// How long the trials' engine takes to end after its SIGTERM (it stops listening at once).
constexpr std::chrono::milliseconds kEngineShutdown{400};

// The span after the command from which a kill is drawn: one the exit is sure to outlast, so that
// the kill lands inside the exit however quick the machine. A light quit waits for its
// notification's hand-over before it asks to end; a full exit ends only once it has seen the
// engine end, which comes kEngineShutdown after the SIGTERM it sends.
std::chrono::milliseconds kill_span(const std::string& command) {
  return command == "tray quit-light" ? kLightQuitNoticeHandover : kEngineShutdown;
}

class ExitCrash : public ProcessTest, public ::testing::WithParamInterface<std::tuple<std::string, int>> {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // Orphans of a killed application (its tools, a launchctl run) become our children, so that a
    // trial can wait for them before the next start.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ProcessTest::TearDown();
  }

  // Waits for the children that a killed application left (scripts, tool runs) to end, leaving the
  // engine and the guard running (`keep_running`), and reaps every child that has ended.
  static void reap_orphans(Home& home, bool keep_running) {
    for (;;) {
      bool waiting = false;
      std::set<pid_t> keep;
      if (keep_running) {
        if (auto e = home.engine_pid()) keep.insert(*e);
        if (auto g = home.guard_pid()) keep.insert(*g);
      }
      for (pid_t pid : children_of_this_process()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0 && !keep.contains(pid)) waiting = true;
      }
      if (!waiting) return;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Every home starts from the same user settings: what networksetup reports for them is read once.
  static const std::map<std::string, core::sysproxy::ServiceSnapshot>& original_settings(const Home& home) {
    static const auto original = home.reported();
    return original;
  }

  void trial(const std::string& command, std::mt19937& random, int& killed_inside) {
    Home home;
    home.add_env("STANDIN_EXIT_DELAY_MS=" + std::to_string(kEngineShutdown.count()));
    const auto& original = original_settings(home);
    {
      App app(home);
      ASSERT_TRUE(app.ready());
      ASSERT_TRUE(app.take_over());
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(kill_span(command)).count();
      app.send(command);
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span - 1)(random)));
      if (!app.child().try_wait()) {
        ++killed_inside;
        ::kill(app.child().pid(), SIGKILL);
      }
      app.wait_exit();
      reap_orphans(home, true);
    }
    // The next start, which the user ends with a full quit.
    App next(home);
    ASSERT_TRUE(next.ready());
    next.send("tray quit");
    EXPECT_EQ(next.wait_exit(), 0);
    EXPECT_EQ(home.reported(), original) << command;
    EXPECT_FALSE(home.any_engine_alive()) << command;
    EXPECT_FALSE(fs::exists(home.data() / "sysproxy-journal.json")) << command;
    home.kill_leftovers();
    reap_orphans(home, false);
  }

  void trials(const std::string& command, int count) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int killed_inside = 0;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("trial " + std::to_string(i));
      trial(command, random, killed_inside);
      if (HasFatalFailure()) return;
    }
    // Every kill landed while the exit still ran.
    EXPECT_EQ(killed_inside, count);
  }
};

// 20 trials of each kind: kill -9 during a full exit ("tray quit") and during a light quit.
TEST_P(ExitCrash, KillAtARandomMoment) { trials(std::get<0>(GetParam()), kTrialsPerBatch); }

INSTANTIATE_TEST_SUITE_P(Trials, ExitCrash,
                         ::testing::Combine(::testing::Values("tray quit", "tray quit-light"),
                                            ::testing::Range(0, kBatches)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == "tray quit" ? "FullExit" : "LightQuit") +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace velmoran::app::lifecycle::process_tests
