#pragma once
// The run events of the shell's loop: a reopen shows the main window, every request to quit is
// held until the exit flow has approved it, and the exit gives up the instance lock.
#include <cstdint>
#include <optional>

#include "app/state/app_phase.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::lifecycle {

// What the run events ask of the rest of the application.
class RunEventMediator {
 public:
  virtual ~RunEventMediator() = default;
  // The application state's exit phase (0 running, 1 preparing, 2 approved); none before the state
  // exists, when exit requests go ahead and the exit releases nothing.
  virtual std::optional<state::ExitPhase> exit_phase() = 0;
  // Takes the one-shot permission to refuse the next exit request without a code.
  virtual bool take_stay_alive_once() = 0;
  // Starts the exit preparation with the code; a preparation already running decides alone.
  virtual void start_exit_preparation(std::optional<std::int32_t> code) = 0;
  virtual void present_main_window() = 0;
  // Closes the instance lock's descriptor, leaving its slot empty.
  virtual void release_instance_lock() = 0;
};

// The run-event callback of the event loop (main thread).
void on_run_event(RunEventMediator& app, const platform::RunEvent& event);

}  // namespace velmoran::app::lifecycle
