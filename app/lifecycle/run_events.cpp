/*
 * Maps the shell's loop events to calls on the mediator, keeping no state of its own.
 */
#include "app/lifecycle/run_events.h"

namespace velmoran::app::lifecycle {

void on_run_event(RunEventMediator& app, const platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Ready: break;  // the Dock icon has no counterpart without a Dock
    case Kind::Reopen: app.present_main_window(); break;
    case Kind::ExitRequested: {
      if (!app.exit_phase()) return;
      // The code is tested first, so a request that carries one never uses up the permission. This
      // also precedes the approval test and can refuse an approved exit.
      if (!event.exit_code && app.take_stay_alive_once()) {
        event.prevent_exit();
        return;
      }
      if (app.exit_phase() == state::ExitPhase::Approved) return;
      event.prevent_exit();
      app.start_exit_preparation(event.exit_code);
      break;
    }
    case Kind::Exit: app.release_instance_lock(); break;
  }
}

}  // namespace velmoran::app::lifecycle
