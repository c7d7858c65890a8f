// The custom-group commands: the dialog's view, the preview of one draft and the save of the whole
// list. Reads and previews work on a copy of the store, rendered outside the store lock; the save
// checks and replaces the list inside the configuration-change transaction.
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/routing/commands.h"
#include "app/routing/support.h"
#include "core/custom_groups/save.h"
#include "core/custom_groups/source.h"
#include "core/json/reader.h"
#include "core/json/record.h"

namespace velmoran::app::routing {

namespace {

using core::Group;
using core::StoreSchema;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;

// Adapts the render service to the callback the group functions expect. A failed render becomes an
// empty optional and its reason is dropped, so callers learn just that there is no source. The
// callback refers to `ctx` and must not outlive it; here it is used within the call that receives
// it.
core::groups::ConfigRender source_render(const RoutingContext& ctx) {
  return [&ctx](const StoreSchema& store, bool apply_overrides) -> std::optional<std::string> {
    auto rendered = ctx.renderer.render(store, apply_overrides);
    if (!rendered) return std::nullopt;
    return std::move(rendered->config);
  };
}

// Decodes one JSON argument into V. The argument has to be present, since its text is dereferenced
// directly; the family table below declares each key read this way as an array or object. A
// decoding error names the key and the command.
template <class V>
[[nodiscard]] Result<V> read_arg(const CommandContext& call, const char* key) {
  const std::string text = *call.args.json(key);
  core::json::Reader r(text);
  auto value = core::json::read_value<V>(r);
  if (!value) return fail(ipc::invalid_args(key, call.command, value.error().to_string()));
  // Requires the text to end after the value, so that "[] x" is refused instead of being read as
  // an empty list.
  if (auto end = r.finish(); !end) return fail(ipc::invalid_args(key, call.command, end.error().to_string()));
  return std::move(*value);
}

bool safe_mode(const RoutingContext& ctx) { return ctx.changes.phase().safe_mode(); }

[[nodiscard]] CommandResult custom_groups_get(RoutingContext& ctx, CommandContext&) {
  const StoreSchema doc = copy_store(ctx);
  const auto view = core::groups::custom_groups_view(doc, safe_mode(ctx), source_render(ctx));
  return reply_json(core::groups::json_write_custom_groups_view(view, message_language()));
}

[[nodiscard]] CommandResult preview_custom_group(RoutingContext& ctx, CommandContext& call) {
  auto draft = read_arg<Group>(call, "draft");
  if (!draft) return reply_error(draft.error());
  const std::string token = *call.args.string("sourceContext");
  const StoreSchema doc = copy_store(ctx);
  // The draft is resolved against the same copy the token is checked with, so another writer
  // cannot change the source between the two.
  auto resolution = core::groups::preview_custom_group(doc, safe_mode(ctx), *draft, token, source_render(ctx));
  if (!resolution) return reply_error(resolution.error());
  return reply_json(core::groups::json_write_group_resolution(*resolution, message_language()));
}

[[nodiscard]] CommandResult custom_groups_set(RoutingContext& ctx, CommandContext& call) {
  auto expected = read_arg<std::vector<Group>>(call, "expected");
  if (!expected) return reply_error(expected.error());
  auto groups = read_arg<std::vector<Group>>(call, "groups");
  if (!groups) return reply_error(groups.error());
  const std::string token = *call.args.string("sourceContext");

  // Tells the save why a trial render failed, but only if a custom group was refused: that message
  // is meant for the user. Other failures come back as an empty optional, leaving the save to
  // decide what to report.
  auto trial = [&ctx](const StoreSchema& store, bool apply) -> std::expected<void, std::optional<core::Message>> {
    auto rendered = ctx.renderer.render(store, apply);
    if (rendered) return {};
    if (rendered.error().kind == core::render::RenderError::Kind::CustomGroupRefused)
      return std::unexpected(rendered.error().message);
    return std::unexpected(std::nullopt);
  };
  // The first function checks the document and the second replaces the list. Both own copies of
  // the decoded lists, so they do not depend on this function's locals. Safe mode is read when the
  // check runs, not when the command arrives.
  auto edit = checked_edit(
      [&ctx, expected = *expected, groups = *groups, token, trial](StoreSchema& doc) -> Result<void> {
        const core::groups::GroupsSaveRequest request{expected, groups, token, safe_mode(ctx)};
        auto prepared = core::groups::prepare_custom_groups_save(doc, request, source_render(ctx), trial);
        if (!prepared) return fail(prepared.error());
        return {};
      },
      [groups = *groups](StoreSchema& doc) -> Result<void> {
        // The list is replaced as a whole, across all profiles, so a group left out of `groups` is
        // deleted.
        doc.custom_groups = groups;
        return {};
      });
  if (auto done = ctx.changes.run(edit); !done) return reply_error(done.error());

  // The degradation notice of the active profile goes once its groups render without losses.
  const StoreSchema doc = copy_store(ctx);
  if (doc.active_profile) {
    // Runs on a fresh copy taken after the save. A failed report or a group with losses leaves the
    // notice open, and neither changes the reply, because the groups are already stored.
    auto report = ctx.renderer.render_with_overrides_and_groups(doc, *doc.active_profile, !safe_mode(ctx));
    if (report && report->empty()) ctx.mediator.resolve_notices("custom-groups-degraded-" + *doc.active_profile);
  }
  return reply_null();
}

}  // namespace

// Custom proxy groups.
ipc::CommandFamily custom_groups_commands(const ipc::Slot<RoutingContext>& state) {
  constexpr auto S = ipc::ArgType::String;
  constexpr auto A = ipc::ArgType::Array;
  constexpr auto O = ipc::ArgType::Object;
  constexpr auto Bl = ipc::CommandKind::Blocking;
  ipc::CommandFamily family{{
                                {"custom_groups_get", Bl, {}},
                                {"custom_groups_set", Bl, {{"expected", A}, {"groups", A}, {"sourceContext", S}}},
                                {"preview_custom_group", Bl, {{"draft", O}, {"sourceContext", S}}},
                            },
                            {}};
  // Each name bound here has to match an entry of the table above, which gives its kind and its
  // arguments.
  bind(family, state, "custom_groups_get", custom_groups_get);
  bind(family, state, "custom_groups_set", custom_groups_set);
  bind(family, state, "preview_custom_group", preview_custom_group);
  return family;
}

}  // namespace velmoran::app::routing
