#include "app/routing/support.h"

#include <exception>

#include "app/platform/log/log.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::app::routing {

core::StoreSchema copy_store(RoutingContext& ctx) { return core::clone_store_schema(ctx.store.snapshot()->schema); }

bool overrides_on(const RoutingContext& ctx) { return !ctx.changes.phase().safe_mode(); }

std::optional<nlohmann::json> rendered_tree(const RoutingContext& ctx, const core::StoreSchema& doc,
                                            bool apply_overrides) {
  auto rendered = ctx.renderer.render(doc, apply_overrides);
  if (!rendered) return std::nullopt;
  auto tree = core::rules::read_config_tree(rendered->config);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

[[nodiscard]] Result<void> validation_render(const RoutingContext& ctx, const core::StoreSchema& doc,
                                             bool apply_overrides) {
  auto rendered = ctx.renderer.render(doc, apply_overrides);
  if (!rendered) return fail(core::render::render_error_message(rendered.error()));
  return {};
}

void bind(ipc::CommandFamily& family, const ipc::Slot<RoutingContext>& slot, const char* name, Handler handler,
          core::Message (*worker_failure)()) {
  family.handlers[name] = [&slot, handler, worker_failure](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = slot.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    try {
      return handler(**ctx, call);
    } catch (const std::exception& e) {
      platform::log::error("command {} failed: {}", call.command, e.what());
      return ipc::reply_error(worker_failure ? worker_failure() : core::Message::verbatim(e.what()));
    }
  };
}

}  // namespace velmoran::app::routing
