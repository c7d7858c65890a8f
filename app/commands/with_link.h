#pragma once
// The handlers' door to the controller link: the link from its slot (or the "not registered" text).

#include "app/engine/link/link.h"
#include "app/ipc/command_table.h"

namespace velmoran::app::commands {

using LinkSlot = ipc::Slot<link::ControllerLink>;

template <class F>
ipc::CommandHandler with_link(const LinkSlot& slot, F body) {
  return [&slot, body](ipc::CommandContext& ctx) -> ipc::CommandResult {
    auto link = slot.require("state", ctx.command);
    if (!link) return ipc::reply_error(link.error());
    return body(**link, ctx);
  };
}

}  // namespace velmoran::app::commands
