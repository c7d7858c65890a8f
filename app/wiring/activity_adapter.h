#pragma once
// The activity report's questions: whether the application is exiting and which port routes through the engine.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ActivityAdapter final : settings::ActivityHost {
  explicit ActivityAdapter(Wiring& w) : w(w) {}
  bool preparing_to_exit() override {
    AppState* state = w.attached_state();
    return state && state->phase.preparing_to_exit();
  }
  std::optional<std::uint16_t> engine_route_port() override {
    AppState* state = w.attached_state();
    if (!state || engine_state_of(*state) != engine::CoreStatus::State::Running) return std::nullopt;
    const auto doc = state->store->snapshot();
    const std::uint16_t mixed = doc->schema.engine.mixed_port;
    const bool tun = doc->schema.engine.tun_enable;
    if (tun) return mixed;
    if (state->sysproxy->enabled_port() == mixed) return mixed;
    return std::nullopt;
  }
  Wiring& w;
};

}  // namespace velmoran::app
