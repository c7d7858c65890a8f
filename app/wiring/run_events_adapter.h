/*
 * Connects the run events to the exit phase, the exit flow and the main window. The state is
 * looked up on every call that needs it and may be missing: the phase is then empty, the
 * stay-alive answer is false and no lock is released.
 */
#pragma once
// The run events' questions: the exit phase, the stay-alive flag and the instance lock's release.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::RunEventsAdapter final : lifecycle::RunEventMediator {
  explicit RunEventsAdapter(Wiring& w) : w(w) {}
  std::optional<state::ExitPhase> exit_phase() override {
    AppState* state = w.attached_state();
    if (!state) return std::nullopt;
    return state->phase.exit_phase();
  }
  bool take_stay_alive_once() override {
    AppState* state = w.attached_state();
    return state && state->phase.take_stay_alive_once();
  }
  void start_exit_preparation(std::optional<std::int32_t> code) override {
    // Without an exit flow the call does nothing.
    if (auto* flow = w.exit_flow()) flow->start_exit_preparation(code);
  }
  void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
  void release_instance_lock() override {
    AppState* state = w.attached_state();
    if (state) state->instance_lock.release();
  }
  Wiring& w;
};

}  // namespace velmoran::app
