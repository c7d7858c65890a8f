#include "app/commands/routing.h"

#include <exception>

#include <fmt/format.h>

#include "app/commands/routing_support.h"
#include "app/platform/log/log.h"
#include "core/rule_sets/rule_set_content.h"
#include "core/rule_sets/rule_set_url.h"
#include "core/rule_sets/texts.h"
#include "core/text/utf8.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::app::commands {

namespace {

// The failure kinds a download reports by name. The two redirect refusals of the shared client
// are reported under the kinds closest to them.
std::string_view download_kind(std::string_view word) {
  if (word == "InsecureRedirect") return "InsecureRequestHttpsOnly";
  if (word == "RedirectToPrivateAddress") return "ConnectionFailed";
  return word;
}

}  // namespace

profiles::DirectGetOptions RoutingContext::rule_set_download_options() {
  profiles::DirectGetOptions o;
  o.deadline = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(30);
  o.max_redirects = 5;
  // One byte past the cap, so that an oversized body is still recognised as one.
  o.max_body_bytes = core::rules::kRuleSetMaxBytes + 1;
  o.truncate_body = true;
  return o;
}

[[nodiscard]] std::expected<std::vector<std::string>, core::Message> download_rule_set(
    std::string_view url, core::RuleSetBehavior behavior, const profiles::DirectGetOptions& options) {
  namespace texts = core::rules::texts;
  auto normalized = core::rules::validate_rule_set_url(url);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto response = profiles::direct_get(*normalized, options);
  if (!response) {
    const auto& f = response.error();
    switch (f.kind) {
      case profiles::DirectGetFailure::Kind::HttpStatus:
        return std::unexpected(texts::download_http_status(static_cast<std::int64_t>(f.status)));
      case profiles::DirectGetFailure::Kind::Transport:
        return std::unexpected(texts::download_failed(std::string(download_kind(f.word))));
      case profiles::DirectGetFailure::Kind::BodyTooBig:
      case profiles::DirectGetFailure::Kind::BodyRead: return std::unexpected(texts::read_failed());
    }
  }
  if (!core::text::is_valid_utf8(response->body)) return std::unexpected(texts::not_utf8());
  return core::rules::parse_rule_set_content(response->body, behavior);
}

namespace routing {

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

}  // namespace routing

}  // namespace velmoran::app::commands
