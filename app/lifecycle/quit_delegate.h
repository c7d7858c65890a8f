#pragma once
// Answers the system's requests to terminate the application (the menu's Quit, SIGTERM, SIGINT and
// the hang-up at the end of the session) so that the process never ends before the exit flow has
// stopped the engine and restored the system settings: the answer is deferred, the exit preparation
// starts, and a watchdog lets the termination go ahead if no reply arrives within about 300 s.
// One pending token makes sure that each deferred request gets exactly one reply.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "app/state/app_phase.h"
#include "app/lifecycle/exit_flow.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/language/result.h"

namespace velmoran::app::lifecycle {

enum class TerminateAnswer { Cancel, Now, Later };

class QuitDelegate {
 public:
  struct Hooks {
    // The application's exit phase; none before the application state exists.
    std::function<std::optional<state::ExitPhase>()> exit_phase;
    // Starts the exit preparation once; answers its handle (none: one is already running).
    std::function<PreparationHandle()> start_exit_preparation;
    // Puts the exit phase back to running (the watchdog's answer ends whatever exit was under way).
    std::function<void()> reset_exit_phase;
    // Sends the deferred answer to the system (main thread).
    std::function<void(bool terminate)> answer;
    // Queues work on the main thread.
    std::function<void(std::function<void()>)> dispatch_main;
    // Starts the watchdog's thread; default: a background thread of the process.
    std::function<void(std::function<void(std::stop_token)>)> spawn;
    platform::Clock* clock = &platform::system_clock();
  };

  explicit QuitDelegate(Hooks hooks);

  // The system asks whether it may terminate (main thread).
  TerminateAnswer should_terminate();
  // The exit flow's answer to a deferred request: swaps the pending token to 0 and, when one was
  // pending, sends the answer. Main thread only.
  bool reply_to_terminate(bool terminate);
  // The watchdog's body: waits while the exit preparation that the same request started runs (or,
  // when it started none, while the exit phase is 1), polling every 200 ms for at most 300 s, and
  // ends at once when its token is no longer pending; then queues its own answer. Waiting on the
  // preparation itself, which hands its result to the main thread before it counts as ended, keeps
  // the watchdog from answering in the moment between the approval and the exit flow's own reply.
  // Ends early, answering nothing, when `stop` is requested.
  void run_shutdown_watchdog(std::uint64_t token, PreparationHandle preparation, std::stop_token stop = {});
  // Answers yes when `token` is still pending (main thread).
  bool shutdown_watchdog_reply(std::uint64_t token);

  std::uint64_t pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  Hooks hooks_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> counter_{1};
};

// Installs the process-wide delegate with the real window's terminate requests. Errors: off the main
// thread; the shell takes no terminate requests; a second install.
[[nodiscard]] Result<> install_quit_delegate(platform::Shell& app, QuitDelegate::Hooks hooks);
// The process-wide delegate's reply (false when it is not installed or nothing is pending).
bool reply_to_terminate(bool terminate);

}  // namespace velmoran::app::lifecycle
