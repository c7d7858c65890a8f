#pragma once
// The system proxy's recovery questions: the TUN setting and the engine's state.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::RecoveryAdapter final : sysproxy::RecoveryMediator {
  explicit RecoveryAdapter(Wiring& w) : w(w) {}
  bool tun_enabled() override {
    AppState* state = w.attached_state();
    return state->store->snapshot()->schema.engine.tun_enable;
  }
  engine::CoreStatus::State engine_state() override { return engine_state_of(w.state()); }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
