#pragma once
// The exit flow as far as the application shell needs it today: the exit preparation that the
// run events and the quit delegate start, and the delivery of its outcome. A stand-in for the full
// exit: the preparation stops the engine (an engine that cannot be stopped cancels the exit), gives
// up the pid file and approves; the light quit and the restore of the proxy settings belong to the
// exit flow subsystem, which replaces this file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/notifications/center.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::lifecycle {

struct ExitOutcome {
  bool approved = false;
  std::string message;  // blocked: why
};

class ExitFlow {
 public:
  // What the exit flow asks of the rest of the application.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    virtual void present_main_window() = 0;
    // Answers a pending terminate request of the system; false when none is pending.
    virtual bool reply_to_terminate(bool terminate) = 0;
    // Ends the event loop with the status, after the shell's own clean-up.
    virtual void exit_now(int status) = 0;
    // Stops the engine; false when its exit could not be verified.
    virtual bool stop_engine() = 0;
  };

  // `exit_phase` is the application state's (0 running, 1 preparing to exit, 2 exit approved).
  ExitFlow(std::atomic<std::uint8_t>& exit_phase, std::filesystem::path data_dir, platform::MainThread& main,
           notifications::Publisher notices, Mediator& app)
      : exit_phase_(exit_phase), data_dir_(std::move(data_dir)), main_(main), notices_(notices), app_(app) {}

  // Starts the exit preparation once (exit_phase 0 -> 1) on a background thread; answers whether a
  // preparation was started.
  bool start_exit_preparation(std::optional<std::int32_t> code);
  // On the main thread: an approved exit answers the system's pending terminate request or ends the
  // loop; a blocked one shows the main window, refuses the request and publishes why.
  void deliver_exit_result(ExitOutcome outcome, std::optional<std::int32_t> code);

 private:
  std::atomic<std::uint8_t>& exit_phase_;
  std::filesystem::path data_dir_;
  platform::MainThread& main_;
  notifications::Publisher notices_;
  Mediator& app_;
};

}  // namespace velmoran::app::lifecycle
