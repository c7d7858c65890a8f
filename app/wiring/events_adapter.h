#pragma once
// The application's events: page events through the shell, notices to the notice center (none
// before it exists) and the status menu's rebuild (none before the menu exists).
#include "app/state/events.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::EventsAdapter final : state::Events {
  explicit EventsAdapter(Wiring& w) : w(w) {}
  void emit(std::string_view event, const std::string& payload_json) override {
    (void)w.shell_.emit(std::string(event), payload_json);
  }
  void publish(core::notices::Notice notice) override { w.notices().publish(std::move(notice)); }
  void refresh_status_menu() override { w.refresh_tray(); }
  Wiring& w;
};

}  // namespace velmoran::app
