// test-label: shell
#include <gtest/gtest.h>

#include <thread>

#include "app/language/message_language.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/lifecycle/texts.h"
#include "app/platform/shell/headless/headless_shell.h"

namespace velmoran::app::lifecycle {
namespace {

// Plays the application around a delegate: the hooks record answers and keep watchdog bodies and
// main-thread tasks in vectors, so a test runs them by hand, in the order it wants, on one thread.
// The hooks capture this, so the fixture must outlive the delegate and stay where it is.
struct QuitFixture {
  std::optional<state::ExitPhase> phase = state::ExitPhase::Running;
  int starts = 0, spawns = 0;
  std::vector<bool> answers;
  std::vector<std::function<void()>> main_queue;
  std::vector<std::function<void(std::stop_token)>> spawned;
  platform::ManualClock clock{true};
  // The delegate holds atomics and cannot be moved or copied; returning it as a temporary builds
  // it directly in the caller's variable.
  QuitDelegate make() {
    QuitDelegate::Hooks h;
    h.exit_phase = [this] { return phase; };
    h.start_exit_preparation = [this] {
      ++starts;
      // Only Running moves on to Preparing, so a phase that a test has set beforehand stays. The
      // empty handle returned below makes the watchdog follow the phase instead.
      if (phase == state::ExitPhase::Running) phase = state::ExitPhase::Preparing;
      return PreparationHandle{};
    };
    h.answer = [this](bool t) { answers.push_back(t); };
    h.reset_exit_phase = [this] { phase = state::ExitPhase::Running; };
    h.dispatch_main = [this](std::function<void()> f) { main_queue.push_back(std::move(f)); };
    h.spawn = [this](std::function<void(std::stop_token)> f) {
      ++spawns;
      spawned.push_back(std::move(f));
    };
    h.clock = &clock;
    return QuitDelegate(std::move(h));
  }
};

TEST(QuitDelegate, DefersOnceAndEachTokenGetsOneReply) {
  QuitFixture f;
  QuitDelegate d = f.make();
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(d.pending(), 1u);
  // Token 1 is still pending, so this request joins it: one start and one watchdog in total.
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(std::tie(f.starts, f.spawns), std::make_tuple(1, 1));

  // A blocked exit: the answer is no, and the next request starts over with the next token.
  EXPECT_TRUE(d.reply_to_terminate(false));
  // The first reply has already swapped the token to 0, so this yes is dropped and the answers
  // stay at a single no.
  EXPECT_FALSE(d.reply_to_terminate(true));
  EXPECT_EQ(f.answers, std::vector<bool>{false});
  f.phase = state::ExitPhase::Running;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(d.pending(), 2u);
  EXPECT_EQ(f.starts, 2);

  // The first watchdog finds its token gone and does nothing.
  f.spawned[0]({});
  EXPECT_TRUE(f.main_queue.empty());
}

// Neither case leaves a token or starts a preparation, since both return before a token is drawn.
TEST(QuitDelegate, AnswersNowWithoutStateOrOnceTheExitIsApproved) {
  QuitFixture f;
  QuitDelegate d = f.make();
  f.phase = std::nullopt;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Now);
  f.phase = state::ExitPhase::Approved;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Now);
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_EQ(f.starts, 0);
}

TEST(QuitDelegate, WatchdogAnswersYesAfterThreeHundredSecondsWhenNothingReplies) {
  QuitFixture f;
  QuitDelegate d = f.make();
  f.phase = state::ExitPhase::Preparing;  // an exit preparation that never ends
  ASSERT_EQ(d.should_terminate(), TerminateAnswer::Later);
  const auto start = f.clock.monotonic();
  // Runs the whole wait on this thread against the manual clock. The loop stops at the first poll
  // at or past 300 s, and a 200 ms step keeps the overshoot under the 301 s bound.
  f.spawned[0]({});
  EXPECT_GE(f.clock.monotonic() - start, std::chrono::seconds(300));
  EXPECT_LT(f.clock.monotonic() - start, std::chrono::seconds(301));
  ASSERT_EQ(f.main_queue.size(), 1u);
  // The watchdog has only queued its answer; running the task takes token 1, sets the phase back
  // to Running and sends the yes.
  f.main_queue[0]();
  EXPECT_EQ(f.answers, std::vector<bool>{true});
  EXPECT_EQ(f.phase, state::ExitPhase::Running);
  EXPECT_EQ(d.pending(), 0u);
  // Token 1 is spent, so a repeated watchdog reply finds 0 and answers nothing.
  EXPECT_FALSE(d.shutdown_watchdog_reply(1));
}

// Relies on no delegate being installed in this process yet: after a successful install the
// claimed flag would change the second error, and the final reply would reach a real delegate.
TEST(QuitDelegate, InstallRefusesOffTheMainThreadAndWithoutTerminateRequests) {
  platform::HeadlessShell shell;
  shell.set_takes_terminate_requests(false);
  std::string off_main;
  std::thread([&] {
    auto r = install_quit_delegate(shell, {});
    off_main = r ? "" : localized(r.error());
  }).join();
  EXPECT_EQ(off_main, localized(texts::delegate_off_main_thread()));
  // Gets past the claim because the refusal off the main thread came before it. The shell then
  // declines the handler, which releases the claim for later installs.
  auto r = install_quit_delegate(shell, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(texts::application_delegate_missing));
  EXPECT_FALSE(reply_to_terminate(true));
}

TEST(QuitDelegate, InstalledOnTheShellItHoldsATerminateRequestUntilTheReply) {
  platform::HeadlessShell shell;
  int starts = 0;
  state::ExitPhase phase = state::ExitPhase::Running;
  QuitDelegate::Hooks hooks;
  hooks.exit_phase = [&]() -> std::optional<state::ExitPhase> { return phase; };
  hooks.start_exit_preparation = [&] {
    ++starts;
    phase = state::ExitPhase::Preparing;
    return PreparationHandle{};
  };
  hooks.spawn = [](std::function<void(std::stop_token)>) {};  // no watchdog in this test
  ASSERT_TRUE(install_quit_delegate(shell, std::move(hooks)).has_value());
  // The flag from the first install is still set, so the refusal comes from the claim, before
  // g_delegate is looked at.
  EXPECT_TRUE(install_quit_delegate(shell, {}).error().is(texts::delegate_not_created));

  shell.request_terminate();
  EXPECT_EQ(starts, 1);
  // Later has been returned to the shell, so no exit status exists until the reply below supplies
  // the yes.
  EXPECT_FALSE(shell.exit_status());
  EXPECT_TRUE(reply_to_terminate(true));
  EXPECT_EQ(shell.exit_status(), 0);
  EXPECT_FALSE(reply_to_terminate(true));
}

}  // namespace
}  // namespace velmoran::app::lifecycle
