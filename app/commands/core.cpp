#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

namespace {

// The engine supervisor's status, read under its status lock.
ipc::CommandResult core_status(const ipc::Slot<engine::SupervisorCell>& state, ipc::CommandContext& ctx) {
  auto cell = state.require("state", ctx.command);
  if (!cell) return ipc::reply_error(cell.error());
  auto manager = (*cell)->current();
  engine::CoreStatus status;
  {
    std::lock_guard lock(manager->mu);
    status = manager->status;
  }
  return ipc::reply_json(status.to_json());
}

}  // namespace

// Engine supervisor.
ipc::CommandFamily core_commands(const ipc::Slot<engine::SupervisorCell>& state) {
  ipc::CommandFamily family{{
                                {"core_status", Sy, {}},
                                {"core_mode", Sy, {}},
                                {"set_core_mode", As, {{"mode", S}}},
                                {"core_start", As, {}},
                                {"core_stop", As, {}},
                                {"core_restart", As, {}},
                                {"engine_preflight", As, {{"engine", S}}},
                                {"set_engine", As, {{"engine", S}}},
                                {"core_install", As, {{"engine", S, opt}}},
                                {"core_binary_info_for", As, {{"engine", S}}},
                            },
                            {}};
  family.handlers["core_status"] = [&state](ipc::CommandContext& ctx) { return core_status(state, ctx); };
  return family;
}

}  // namespace velmoran::app::commands
