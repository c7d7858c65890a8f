#pragma once
// The override commands' status-menu rebuild.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::OverridesAdapter final : render::OverridesMediator {
  explicit OverridesAdapter(Wiring& w) : w(w) {}
  void refresh_status_menu() override { w.refresh_tray(); }
  Wiring& w;
};

}  // namespace velmoran::app
