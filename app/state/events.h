#pragma once
// What a change tells the surfaces around it: an event to the page, a notice, a rebuild of the
// status menu. The root composes the application's own; tests record them.
#include <string>
#include <string_view>

#include "core/notices/notice.h"

namespace velmoran::app::state {

class Events {
 public:
  virtual ~Events() = default;
  // An event to the page with its JSON payload (dropped when no page listens).
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // A notice to the notice center (dropped before the center exists).
  virtual void publish(core::notices::Notice notice) = 0;
  // Rebuilds the status menu from the current state (nothing before the menu exists).
  virtual void refresh_status_menu() = 0;
};

}  // namespace velmoran::app::state
