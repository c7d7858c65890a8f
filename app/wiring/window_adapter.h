#pragma once
// The main window's questions: the stored theme, and what its first presentation ends (a light quit's stay-alive).
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::WindowAdapter final : window::MainWindow::Mediator {
  explicit WindowAdapter(Wiring& w) : w(w) {}
  std::string stored_theme() override {
    AppState* state = w.attached_state();
    if (!state) return "system";
    return state->store->snapshot()->schema.ui.theme;
  }
  void main_window_presented() override {
    AppState* state = w.attached_state();
    if (!state) return;
    state->phase.set_stay_alive_once(false);
    engine::clear_handoff_if_child(*state->current_core_manager());
  }
  Wiring& w;
};

}  // namespace velmoran::app
