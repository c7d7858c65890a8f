#pragma once
// The application's events: page events through the shell (a selection's also to the status
// menu), notices to the notice center (none before it exists) and the status menu's rebuild (none
// before the menu exists).
#include "app/ipc/events.h"
#include "app/state/events.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::EventsAdapter final : state::Events {
  explicit EventsAdapter(Wiring& w) : w(w) {}
  void emit(std::string_view event, const std::string& payload_json) override {
    (void)w.shell_.emit(std::string(event), payload_json);
    // The status menu follows a selection as the page does, wherever it was made.
    if (event == ipc::events::kProxySelectionChanged && w.tray_) w.tray_->selection_changed();
  }
  void publish(core::notices::Notice notice) override { w.notices().publish(std::move(notice)); }
  void refresh_status_menu() override { w.refresh_tray(); }
  Wiring& w;
};

}  // namespace velmoran::app
