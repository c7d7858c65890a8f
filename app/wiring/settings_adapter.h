#pragma once
// The settings commands' theme and status-menu rebuild.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::SettingsAdapter final : settings::SettingsMediator {
  explicit SettingsAdapter(Wiring& w) : w(w) {}
  void apply_main_window_theme(const std::string& theme) override { w.main_window().apply_theme(theme); }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
