#pragma once
// For the tests of the parts around the supervisor (the controller link, the commands), included by
// tests only: a manager's record of its engine set as a start, a watch or an adoption sets it,
// without an announcement (a test announces with notify_core_status when it wants the callback).
// The supervisor's own tests reach its cell through manager_internal.h.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "app/engine/manager.h"
#include "app/engine/manager_internal.h"
#include "app/platform/process/identity.h"

namespace velmoran::app::engine::test {

// The status alone, as a watch stores it before it announces it.
inline void stage_status(CoreManager& m, CoreStatus status) { hold_cell(m)->status = std::move(status); }

// The controller of the engine (none: no controller), as a start records it.
inline void stage_controller(CoreManager& m, std::optional<std::uint16_t> port, std::optional<std::string> secret) {
  const auto cell = hold_cell(m);
  cell->controller_port = port;
  cell->controller_secret = std::move(secret);
}

// The whole record of an engine that is not the manager's child, as an adoption records it: its
// status, pid and identity (the pid's as it is now when none is given) and its controller.
inline void stage_engine(CoreManager& m, CoreStatus status, std::optional<pid_t> pid, std::optional<std::uint16_t> port,
                         std::optional<std::string> secret,
                         std::optional<platform::ProcessIdentity> identity = std::nullopt) {
  if (!identity && pid) identity = platform::process_identity(*pid);
  const auto cell = hold_cell(m);
  cell->status = std::move(status);
  cell->external_pid = pid;
  cell->identity = identity;
  cell->controller_port = port;
  cell->controller_secret = std::move(secret);
}

// Whether spawn is held back for the safe-mode recovery.
inline bool config_error_hold(CoreManager& m) { return hold_cell(m)->config_error_hold; }

}  // namespace velmoran::app::engine::test
