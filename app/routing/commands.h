#pragma once
// The command families of the routing rules and custom groups, over their context (context.h); the
// composition root puts them into the command table.
#include "app/ipc/command_table.h"
#include "app/routing/context.h"

namespace velmoran::app::routing {

// Rule sets: listing, saving, the actions on one set and its refresh.
ipc::CommandFamily rule_sets_commands(const ipc::Slot<RoutingContext>& state);
// User rules and process rules.
ipc::CommandFamily rules_commands(const ipc::Slot<RoutingContext>& state);
// Custom proxy groups.
ipc::CommandFamily custom_groups_commands(const ipc::Slot<RoutingContext>& state);

}  // namespace velmoran::app::routing
