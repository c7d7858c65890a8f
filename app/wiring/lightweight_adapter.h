/*
 * Answers from the application state and the current supervisor. The flag set here is the phase's
 * stay-alive mark, the same one that the run events take and that a quit from the menu clears.
 */
#pragma once
// Lightweight mode's questions: the exit phase, the engine's handoff and the window's feeds.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::LightweightAdapter final : tray::LightweightHost {
  explicit LightweightAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  bool preparing_to_exit() override { return state().phase.preparing_to_exit(); }
  [[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff() override {
    return engine::check_core_handoff(*state().current_core_manager());
  }
  void set_lightweight_flag(bool on) override { state().phase.set_stay_alive_once(on); }
  void stop_window_streams() override {
    // Without a link there is nothing to drop. Topics other than these three are not touched.
    if (!w.link_) return;
    for (const char* topic : {"traffic", "connections", "logs"}) w.link_->streams().drop_topic(topic);
  }
  Wiring& w;
};

}  // namespace velmoran::app
