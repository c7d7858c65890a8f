/*
 * Gives the takeover actions the stored engine settings, the live engine state and the bypass
 * list. Settings come from a store snapshot taken at each call, and the bypass list is written
 * back through a store commit.
 */
#pragma once
// The takeover actions' questions: the engine's settings and state, the bypass list.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::TakeoverAdapter final : sysproxy::TakeoverMediator {
  explicit TakeoverAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  EngineSettings engine_settings() override {
    // The snapshot is held in a local because the reference below points into it.
    const auto doc = state().store->snapshot();
    const auto& engine = doc->schema.engine;
    // The port comes first here; the TUN adapter's struct of the same name starts with the TUN
    // switch, so the two initializers cannot be swapped.
    return {engine.mixed_port, engine.tun_enable};
  }
  engine::CoreStatus::State engine_state() override { return engine_state_of(state()); }
  std::string tun_capture_state(bool tun_enable) override {
    // Fetched once, so that the state and the endpoint come from the same supervisor.
    auto manager = state().current_core_manager();
    return tun::tun_capture_state(tun_enable, engine::core_manager_status(manager).state,
                                  engine::controller_endpoint_snapshot(manager), w.clock_);
  }
  std::vector<std::string> stored_bypass() override { return state().store->snapshot()->schema.engine.proxy_bypass; }
  [[nodiscard]] Result<> save_bypass(const std::vector<std::string>& entries) override {
    return state().store->commit([&](core::StoreSchema& doc) {
      // Replaces the whole stored list; entries are not merged, so an empty vector clears it.
      doc.engine.proxy_bypass = entries;
      return Result<>{};
    });
  }
  [[nodiscard]] Result<> start_engine_and_wait() override {
    // The same start as the page's core_start: under the transaction lock, then until it runs.
    auto started = engine::core_start(w.engine_host());
    if (!started) return fail(std::move(started.error().message));
    return {};
  }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
