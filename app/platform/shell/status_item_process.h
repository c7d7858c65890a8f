#pragma once
// The main loop of the status-menu helper process, which shows nothing but its status item.
#include <expected>
#include <memory>

#include "app/platform/shell/shell.h"

namespace velmoran::platform {

// The main loop of a process that shows nothing but a status item (the status-menu helper).
class StatusItemProcess : public MainThread {
 public:
  [[nodiscard]] virtual std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item() = 0;
  // Runs the loop on the calling thread until quit().
  virtual void run() = 0;
  // Ends the loop (any thread); the tasks still queued are dropped.
  virtual void quit() = 0;
};

}  // namespace velmoran::platform
