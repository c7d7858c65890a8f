/*
 * Holds a terminate request behind a non-zero token in pending_ until somebody answers it.
 * should_terminate stores the token, starts the exit preparation and then the watchdog; afterwards
 * the exit flow's reply_to_terminate and the watchdog's shutdown_watchdog_reply compete for the
 * token. Whichever swaps it to 0 sends the answer, and the loser returns false.
 * install_quit_delegate binds one such object to the shell and keeps it in g_delegate, where the
 * free reply_to_terminate finds it.
 */
#include "app/lifecycle/quit_delegate.h"
#include "app/lifecycle/texts.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace velmoran::app::lifecycle {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchdogLimit = 300s;
constexpr auto kWatchdogPoll = 200ms;

std::mutex g_mu;
std::unique_ptr<QuitDelegate> g_delegate;  // set once, never cleared
std::atomic<bool> g_class_registered{false};

}  // namespace

QuitDelegate::QuitDelegate(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.spawn)
    hooks_.spawn = [](std::function<void(std::stop_token)> body) {
      platform::background_threads().spawn(std::move(body));
    };
}

TerminateAnswer QuitDelegate::should_terminate() {
  const std::optional<state::ExitPhase> phase = hooks_.exit_phase ? hooks_.exit_phase() : std::nullopt;
  if (!phase) return TerminateAnswer::Now;
  // Tested before the approval: while an earlier request is still owed its reply, a further one
  // waits too and starts neither a second preparation nor a second watchdog.
  if (pending_.load(std::memory_order_acquire) != 0) return TerminateAnswer::Later;
  if (*phase == state::ExitPhase::Approved) {
    pending_.store(0, std::memory_order_release);
    return TerminateAnswer::Now;
  }
  // Tokens count up from 1, because 0 in pending_ means that nothing waits.
  const std::uint64_t token = counter_.fetch_add(1, std::memory_order_acq_rel);
  pending_.store(token, std::memory_order_release);  // before anything that could answer it starts
  PreparationHandle preparation = hooks_.start_exit_preparation ? hooks_.start_exit_preparation() : nullptr;
  try {
    hooks_.spawn([this, token, preparation](std::stop_token stop) { run_shutdown_watchdog(token, preparation, stop); });
  } catch (const std::system_error&) {
    // Without a watchdog the exit flow's own reply still answers the request.
  }
  return TerminateAnswer::Later;
}

bool QuitDelegate::reply_to_terminate(bool terminate) {
  // The exchange takes whatever token is pending, so a second call finds 0 and sends nothing.
  if (pending_.exchange(0, std::memory_order_acq_rel) == 0) return false;
  if (hooks_.answer) hooks_.answer(terminate);
  return true;
}

void QuitDelegate::run_shutdown_watchdog(std::uint64_t token, PreparationHandle preparation, std::stop_token stop) {
  platform::Clock& clock = *hooks_.clock;
  const auto deadline = clock.monotonic() + kWatchdogLimit;
  for (;;) {
    // A changed token means this request was answered, perhaps with a newer one already waiting:
    // watchdog 1 must leave token 2 alone.
    if (pending_.load(std::memory_order_acquire) != token) return;
    if (preparation) {
      if (preparation->load()) break;
    } else {
      const auto phase = hooks_.exit_phase ? hooks_.exit_phase() : std::nullopt;
      if (!phase || *phase != state::ExitPhase::Preparing) break;
    }
    // At 200 ms a poll, 300 s is about 1500 rounds. Running out of time leads to the same answer
    // as a preparation that has ended.
    if (clock.monotonic() >= deadline) break;
    clock.sleep_for(kWatchdogPoll, stop);
    if (stop.stop_requested()) return;  // the process ends: nothing is left to answer
  }
  if (pending_.load(std::memory_order_acquire) != token) return;
  // Only queued here, since answers belong to the main thread. The token may still be taken before
  // the task runs, so the task tests it again.
  hooks_.dispatch_main([this, token] { shutdown_watchdog_reply(token); });
}

bool QuitDelegate::shutdown_watchdog_reply(std::uint64_t token) {
  std::uint64_t expected = token;
  // Compare-and-swap instead of a plain exchange, so that a late watchdog cannot consume the token
  // of a newer request.
  if (!pending_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  platform::log::warn("shutdown watchdog: exit reply was not delivered; allowing system terminate");
  if (hooks_.reset_exit_phase) hooks_.reset_exit_phase();
  if (hooks_.answer) hooks_.answer(true);
  return true;
}

[[nodiscard]] Result<> install_quit_delegate(platform::Shell& app, QuitDelegate::Hooks hooks) {
  if (!app.on_main_thread()) return fail(texts::delegate_off_main_thread());
  // Claims the single install atomically. The off-thread refusal above comes first and so leaves
  // the flag untouched.
  if (g_class_registered.exchange(true)) return fail(texts::delegate_not_created());
  std::lock_guard lock(g_mu);
  if (g_delegate) return fail(texts::delegate_already_installed());
  // Replaces any answer and dispatch_main the caller set. Both hold the shell by reference, so it
  // must outlive their use.
  hooks.answer = [&app](bool terminate) { app.answer_terminate(terminate); };
  hooks.dispatch_main = [&app](std::function<void()> task) { (void)app.dispatch_main(std::move(task)); };
  auto delegate = std::make_unique<QuitDelegate>(std::move(hooks));
  // The handler keeps this plain pointer; moving the unique_ptr into g_delegate later does not
  // change the object's address.
  QuitDelegate* raw = delegate.get();
  auto installed = app.set_terminate_handler([raw] {
    switch (raw->should_terminate()) {
      case TerminateAnswer::Now: return platform::Shell::TerminateReply::Now;
      case TerminateAnswer::Later: return platform::Shell::TerminateReply::Later;
      case TerminateAnswer::Cancel: break;
    }
    return platform::Shell::TerminateReply::Cancel;
  });
  // Gives the claim back, so a later install can try again; the delegate just built is dropped on
  // return.
  if (!installed) {
    // A backend without terminate requests has no application delegate to attach to.
    g_class_registered.store(false);
    return fail(texts::application_delegate_missing());
  }
  g_delegate = std::move(delegate);
  return {};
}

bool reply_to_terminate(bool terminate) {
  QuitDelegate* delegate;
  {
    // The lock covers only the pointer's read. The call below runs without it, which holds because
    // an installed delegate is never cleared.
    std::lock_guard lock(g_mu);
    delegate = g_delegate.get();
  }
  return delegate && delegate->reply_to_terminate(terminate);
}

}  // namespace velmoran::app::lifecycle
