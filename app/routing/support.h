#pragma once
// What the routing-rule and custom-group command files share: copies of the store, the render of a
// copy read back into a tree, new ids, and the binding of a family's handlers to its context.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/routing/context.h"

namespace velmoran::app::routing {

// A copy of the store document, taken under the store lock only for the copy.
core::StoreSchema copy_store(RoutingContext& ctx);

// True while the safe-mode flag is clear: renders run the user's overrides.
bool overrides_on(const RoutingContext& ctx);

// The engine configuration of a document read back into the JSON-like tree (the reader takes the
// JSON of sing-box too); none when the render or the reading fails.
std::optional<nlohmann::json> rendered_tree(const RoutingContext& ctx, const core::StoreSchema& doc,
                                            bool apply_overrides);

// The validation render of a working copy: nothing, or the render error's message.
[[nodiscard]] Result<void> validation_render(const RoutingContext& ctx, const core::StoreSchema& doc,
                                             bool apply_overrides);

// A change whose checks (those that render) run on the working copy alone, outside the store lock;
// the commit applies the data change alone.
template <class Checks, class Change>
state::ConfigChange checked_edit(Checks checks, Change change) {
  return state::ConfigChange::with_working_step(std::move(checks), std::move(change));
}

using Handler = ipc::CommandResult (*)(RoutingContext&, ipc::CommandContext&);

// Binds a handler under the parameter name "state". An exception that escapes the body (a failed
// worker) answers `worker_failure`, or its own description when that is empty.
void bind(ipc::CommandFamily& family, const ipc::Slot<RoutingContext>& slot, const char* name, Handler handler,
          core::Message (*worker_failure)() = nullptr);

}  // namespace velmoran::app::routing
