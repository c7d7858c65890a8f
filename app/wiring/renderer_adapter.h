#pragma once
// The render the engine supervisor calls: the application's one render service.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::RendererAdapter final : engine::ConfigRenderer {
  explicit RendererAdapter(Wiring& w) : w(w) {}
  [[nodiscard]] std::expected<core::render::RenderedConfig, core::render::RenderError> render(
      const core::StoreSchema& store, bool apply_overrides) override {
    return w.renderer().render(store, apply_overrides);
  }
  Wiring& w;
};

}  // namespace velmoran::app
