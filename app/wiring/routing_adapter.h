/*
 * Forwards the routing commands' notices and events to the shared services and drops entries from
 * the profiles' update status table by key.
 */
#pragma once
// The routing commands' notices, events, update statuses and wall clock.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::RoutingAdapter final : routing::RoutingMediator {
  explicit RoutingAdapter(Wiring& w) : w(w) {}
  void resolve_notices(std::string_view source) override { w.notices().resolve_by_source(source); }
  void emit(std::string_view event, const std::string& payload_json) override { w.events().emit(event, payload_json); }
  void forget_update_status(std::string_view key) override { profiles::update_status_table().forget(key); }
  std::uint64_t unix_now_secs() override {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(w.clock_.wall().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time; -5 becomes 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  Wiring& w;
};

}  // namespace velmoran::app
