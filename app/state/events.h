#pragma once
// What the application tells its surfaces after a change: an event to the pages, a notice to the
// notice center, a rebuild of the status menu.
#include <string>
#include <string_view>

#include "core/notices/notice.h"

namespace velmoran::app::state {

class Events {
 public:
  virtual ~Events() = default;
  // The event with its JSON payload to every page that listens.
  virtual void emit(std::string_view event, std::string payload) = 0;
  virtual void publish(core::notices::Notice notice) = 0;
  virtual void resolve_notices(std::string_view source) = 0;
  virtual void refresh_status_menu() = 0;
};

}  // namespace velmoran::app::state
