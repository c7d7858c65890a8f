#pragma once
// How the application ends. Every way out (the last window closed, the quit actions, the system's
// terminate request, the update's restart) ends in one exit flow, which holds the shell's exit
// request and lets it pass only when the exit work has finished on a thread of its own:
//
// - a full exit puts the user's proxy settings back from the recovery journals, stops the engine,
//   tells the controller streams to stop and removes app.pid; an engine that cannot be stopped
//   cancels the exit (the main window comes back with the notice app.exitBlocked);
// - in retain mode (light quit, update restart) the engine and the proxy settings stay as they are;
// - a light quit hands the running engine over (its descriptor written, the handoff mark set),
//   registers the core guard when the system proxy was taken over, tells the user, and ends.
//
// The exit phase (0 running, 1 preparing, 2 approved) decides which request owns the exit: the first
// move from 0 to 1 wins, and every later request starts nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state/app_phase.h"
#include "app/state/config_change.h"
#include "app/notifications/center.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/language/result.h"

namespace velmoran::app::lifecycle {

// Whether an exit preparation thread is still running: set when its result has been handed to the
// main thread (or could not be), so that a watchdog waiting on it never answers before the result.
using PreparationHandle = std::shared_ptr<const std::atomic<bool>>;

// How long a light quit waits after posting its notification before it asks the shell to exit, so
// that the notification is handed over before the process ends.
inline constexpr std::chrono::milliseconds kLightQuitNoticeHandover{300};

class ExitFlow {
 public:
  // What the exit flow asks of the engine and the network around it.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    // The exit-time proxy restore: never fails, marks the system proxy as preparing to exit.
    virtual void restore_proxies_for_exit(bool tun_enable) = 0;
    virtual void cancel_sysproxy_exit() = 0;
    // Stops the engine; false when its exit could not be verified (an adopted engine that still
    // answers is taken back then).
    virtual bool stop_engine_for_exit() = 0;
    // Clears the running flag of every registered controller stream.
    virtual void stop_controller_streams() = 0;
    // The engine handoff check under the configuration lock: the pid handed over, none when no engine
    // process exists, or why it cannot be handed over.
    [[nodiscard]] virtual Result<std::optional<std::uint32_t>> check_core_handoff() = 0;
    // Registers the core guard agent for the session (the launch agent; tests replace it).
    [[nodiscard]] virtual Result<> register_guard_agent(const std::string& session_id) = 0;
    // Main thread, after a blocked exit: the page, the status menu and the main window show the
    // application running again (the system proxy's status, the menu rebuilt, the window presented).
    virtual void show_running_again() = 0;
  };

  // What the exit flow asks of the process and the system: how it ends and what it tells the user
  // outside the window.
  class Process {
   public:
    virtual ~Process() = default;
    // Answers a pending terminate request of the system; false when none is pending.
    virtual bool reply_to_terminate(bool terminate) = 0;
    // Ends the event loop with the status, after the shell's own clean-up.
    virtual void exit_now(int status) = 0;
    // Asks the shell to exit with the code (an exit request that the run events see).
    virtual void request_exit(int code) = 0;
    // Ends the process at once with the status (the event loop can no longer be reached).
    virtual void end_process(int status) = 0;
    // The system's notification service.
    virtual void post_system_notification(const std::string& title, const std::string& body) = 0;
  };

  // `changes`: the configuration-change lock (one configuration change or exit attempt at a time),
  // and through it the store (the stored TUN setting, the UI language) and the application phase
  // (the exit phase, the light quit's stay-alive flag and the update's handoff flag).
  ExitFlow(state::ConfigChangeService& changes, std::filesystem::path data_dir, platform::MainThread& main,
           notifications::Publisher notices, Mediator& app, Process& process,
           platform::Clock& clock = platform::system_clock())
      : changes_(changes),
        phase_(changes.phase()),
        data_dir_(std::move(data_dir)),
        main_(main),
        notices_(notices),
        app_(app),
        process_(process),
        clock_(clock) {}

  // Starts the exit preparation once (running -> preparing) on a background thread and answers its
  // handle; none when an exit is already under way (or the process is ending).
  PreparationHandle start_exit_preparation(std::optional<std::int32_t> code);
  // The work of the exit; `retain_mode` leaves the engine and the proxy settings to a handoff.
  [[nodiscard]] Result<> exit_stop_core(bool retain_mode);
  // The exit an installed update asks for: refused while another exit is under way; the engine is
  // handed to the new process when it can be (checked under the configuration lock), and the exit
  // is cancelled when the check or the exit work fails.
  [[nodiscard]] Result<> exit_for_update();
  // On the main thread: an approved exit answers the system's pending terminate request or ends the
  // loop; a blocked one shows the main window, publishes why and refuses the request.
  void deliver_exit_result(Result<> result, std::optional<std::int32_t> code);
  // The light quit, on the calling thread (the status menu starts it on one of its own).
  void quit_lightly();
  // The guard preparation of a light quit: none when done or not needed, else why it failed (the
  // failure is already reported).
  std::optional<core::Message> prepare_guard();

 private:
  state::ConfigChangeService& changes_;
  state::AppPhase& phase_;
  std::filesystem::path data_dir_;
  platform::MainThread& main_;
  notifications::Publisher notices_;
  Mediator& app_;
  Process& process_;
  platform::Clock& clock_;
};

}  // namespace velmoran::app::lifecycle
