#pragma once
// The exit flow as far as the application shell needs it today: the exit preparation that the
// run events and the quit delegate start, and the delivery of its outcome. A stand-in for the full
// exit: no engine runs and no setting was changed yet, so the preparation only gives up the pid
// file and approves; the exit flow subsystem replaces this file.
#include <cstdint>
#include <optional>
#include <string>

#include "app/platform/shell/shell.h"

namespace velmoran::app::lifecycle {

struct ExitOutcome {
  bool approved = false;
  std::string message;  // blocked: why
};
// Starts the exit preparation once (exit_phase 0 -> 1); answers whether a preparation was started.
bool start_exit_preparation(platform::Shell& app, std::optional<std::int32_t> code);
void deliver_exit_result(platform::Shell& app, ExitOutcome outcome, std::optional<std::int32_t> code);

}  // namespace velmoran::app::lifecycle
