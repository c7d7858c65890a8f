/*
 * Reads the engine settings from a snapshot and saves them by two routes. The TUN switch alone is
 * committed straight to the store, while wider edits go through the configuration changes service.
 */
#pragma once
// TUN switching and the listener settings: the store's engine settings and their saves.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::TunAdapter final : tun::TunMediator {
  explicit TunAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  EngineSettings engine_settings() override {
    const auto doc = state().store->snapshot();
    const auto& engine = doc->schema.engine;
    // The third value tells whether the stored engine kind is Singbox; the order must match the
    // struct's fields.
    return {engine.tun_enable, engine.mixed_port, engine.engine == core::EngineKind::Singbox};
  }
  [[nodiscard]] Result<> save_tun_enable(bool enable) override {
    return state().store->commit([&](core::StoreSchema& doc) {
      doc.engine.tun_enable = enable;
      return Result<>{};
    });
  }
  [[nodiscard]] Result<> change_engine_settings(const std::function<void(core::EngineConfig&)>& change) override {
    return state().changes->run([&](core::StoreSchema& doc) -> Result<> {
      // The callback edits the engine section in place and cannot report failure, so the step
      // itself always succeeds; an error can come only from run.
      change(doc.engine);
      return {};
    });
  }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
