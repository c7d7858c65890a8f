/*
 * Implements the override commands as handlers that read their arguments, build an edit of the
 * store document and answer with JSON, null or an error. Handlers whose edit may alter what the
 * active profile runs take the configuration-change lock, decide from a snapshot whether the
 * transaction is needed, and pass the edit on while still holding that lock. Creation and the
 * saving of validation results use the plain commit without it. Validation works on a private copy
 * of the store, so that scripts run without holding it.
 */
#include "app/render/overrides.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app/language/message_language.h"
#include "app/render/texts.h"
#include "core/random/random.h"
#include "core/render/override.h"
#include "core/render/working.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"

namespace velmoran::app::render {

// Returns its input unchanged, so a new script override has no effect until it is edited. The
// extern declarations in the header give both templates external linkage, which a namespace-scope
// const would not have by itself.
const std::string_view kScriptTemplate = "function main(config) {\n  // 在此编辑覆写脚本\n  return config;\n}";
// Both lines are YAML comments, so the untouched template patches nothing.
const std::string_view kMergeTemplate = "# merge 补丁示例：覆盖端口\n# mixed-port: 7897\n";

namespace {

using core::OverrideDef;
using core::OverrideKind;
using core::StoreSchema;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Handler = CommandResult (*)(OverridesContext&, CommandContext&);

// Null when no override has the id. The pointer goes into the vector, so it must not be kept
// across an insertion or removal.
OverrideDef* find_override(StoreSchema& s, std::string_view id) {
  auto it = std::find_if(s.overrides.begin(), s.overrides.end(), [&](const OverrideDef& o) { return o.id == id; });
  return it == s.overrides.end() ? nullptr : &*it;
}

// Whether the active profile exists and lists the override.
bool bound_to_active(const StoreSchema& s, std::string_view id) {
  // Only the profile's list of ids counts. A disabled override, or an id that no override carries,
  // is still bound if it is listed.
  if (!s.active_profile) return false;
  const core::Profile* p = core::find_profile(s.profiles, *s.active_profile);
  return p && std::find(p->override_ids.begin(), p->override_ids.end(), id) != p->override_ids.end();
}

// The plain path: the edit applied to a copy and saved.
[[nodiscard]] Result<void> commit(OverridesContext& ctx, const StoreEdit& edit) { return ctx.store.commit(edit); }

// Under the caller's hold of the configuration-change lock: the change when `through_transaction`
// says the engine's configuration can change, else the plain path.
[[nodiscard]] CommandResult change(OverridesContext& ctx, const state::ConfigChangeService::Lock& held,
                                   bool through_transaction, const StoreEdit& edit) {
  // Only the transaction receives the lock. On both paths the edit's own failure, such as an
  // unknown id, comes back here and becomes the error reply.
  auto done = through_transaction ? ctx.changes.run_locked(held, edit) : commit(ctx, edit);
  if (!done) return reply_error(done.error());
  return reply_null();
}

// Answers a yes-or-no question about the current document. Callers take the change lock first, so
// that no other change under that lock comes between the answer and the edit based on it. The
// temporary snapshot lives until the rule returns, so a rule must not let references into it
// escape.
template <class Decide>
bool decide(OverridesContext& ctx, Decide&& rule) {
  return rule(ctx.store.snapshot()->schema);
}

[[nodiscard]] CommandResult list_overrides(OverridesContext& ctx, CommandContext&) {
  const auto doc = ctx.store.snapshot();
  return reply_json(core::json_write_list(doc->schema.overrides));
}

[[nodiscard]] CommandResult create_override(OverridesContext& ctx, CommandContext& call) {
  // The dereference relies on the command table declaring this argument as required. The
  // comparison below is exact, so "Script" or an empty kind is refused before anything is saved.
  const std::string kind = *call.args.string("kind");
  if (kind != "script" && kind != "merge") return reply_error(texts::unknown_kind(kind));
  const auto id = core::random::uuid_v4_hex();
  const bool script = kind == "script";
  // Built outside the edit because an edit can be applied more than once: each application then
  // stores the same id, and the reply matches what was saved.
  const OverrideDef record{id,
                           *call.args.string("name"),
                           script ? OverrideKind::Script : OverrideKind::Merge,
                           true,
                           std::string(script ? kScriptTemplate : kMergeTemplate),
                           std::nullopt};
  // A new override is in no profile's list yet, so it cannot affect the engine and the plain path
  // is enough.
  if (auto done = commit(ctx,
                         [&](StoreSchema& s) -> Result<void> {
                           s.overrides.push_back(record);
                           return {};
                         });
      !done)
    return reply_error(done.error());
  ctx.events.refresh_status_menu();
  return reply_json(core::json_write_override(record));
}

// Content and name are optional, and an absent one leaves its field as it was. The id is looked up
// inside the edit, so an unknown one fails before any field is written.
[[nodiscard]] CommandResult update_override(OverridesContext& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  const auto content = call.args.string("content");
  const auto name = call.args.string("name");
  auto held = ctx.changes.lock();
  // A new text of an override that the active profile runs can change the engine's configuration;
  // a new name cannot.
  const bool through_transaction = content && decide(ctx, [&](const StoreSchema& s) { return bound_to_active(s, id); });
  return change(ctx, held, through_transaction, [&](StoreSchema& s) -> Result<void> {
    OverrideDef* o = find_override(s, id);
    if (!o) return fail(texts::override_not_found());
    if (content) o->content = *content;
    if (name) o->name = *name;
    return {};
  });
}

[[nodiscard]] CommandResult remove_override(OverridesContext& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  // Declared outside the block so that the lock is released before the menu refresh below.
  CommandResult result;
  {
    auto held = ctx.changes.lock();
    const bool through_transaction = decide(ctx, [&](const StoreSchema& s) { return bound_to_active(s, id); });
    result = change(ctx, held, through_transaction, [&](StoreSchema& s) -> Result<void> {
      // An unknown id erases nothing and still counts as success, so repeating a removal does no
      // harm.
      std::erase_if(s.overrides, [&](const OverrideDef& o) { return o.id == id; });
      // Done in the same edit as the removal, so no saved document has the override gone but its
      // id still listed in a profile.
      for (auto& p : s.profiles) std::erase(p.override_ids, id);
      return {};
    });
  }
  if (result) ctx.events.refresh_status_menu();
  return result;
}

[[nodiscard]] CommandResult set_override_enabled(OverridesContext& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  const bool enabled = *call.args.boolean("enabled");
  auto held = ctx.changes.lock();
  // The new state plays no part here: switching a bound override on or off both go through the
  // transaction.
  const bool bound = decide(ctx, [&](const StoreSchema& s) { return bound_to_active(s, id); });
  return change(ctx, held, bound, [&](StoreSchema& s) -> Result<void> {
    OverrideDef* o = find_override(s, id);
    if (!o) return fail(texts::override_not_found());
    o->enabled = enabled;
    return {};
  });
}

[[nodiscard]] CommandResult toggle_override_binding(OverridesContext& ctx, CommandContext& call) {
  const std::string profile_id = *call.args.string("profileId");
  const std::string override_id = *call.args.string("overrideId");
  const bool enabled = *call.args.boolean("enabled");
  auto held = ctx.changes.lock();
  // False when no profile is active. Whether the profile exists is left to the edit, which fails
  // if it does not.
  const bool active = decide(ctx, [&](const StoreSchema& s) { return s.active_profile == profile_id; });
  return change(ctx, held, active, [&](StoreSchema& s) -> Result<void> {
    core::Profile* p = core::find_profile(s.profiles, profile_id);
    if (!p) return fail(texts::profile_not_found());
    auto& ids = p->override_ids;
    // Repeating a request changes nothing: an id already listed is not added twice, and erasing an
    // absent one is a no-op. A new binding goes to the end, leaving the order of the others
    // intact.
    if (!enabled)
      std::erase(ids, override_id);
    else if (std::find(ids.begin(), ids.end(), override_id) == ids.end())
      ids.push_back(override_id);
    return {};
  });
}

[[nodiscard]] CommandResult apply_overrides(OverridesContext& ctx, CommandContext&) {
  auto held = ctx.changes.lock();
  // The edit is empty because the stored document stays the same; the transaction is run for its
  // own effect and to leave safe mode.
  auto done = ctx.changes.run_locked(held, [](StoreSchema&) -> Result<void> { return {}; }, {.clear_safe_mode = true});
  if (!done) return reply_error(done.error());
  return reply_null();
}

// Runs every enabled override, bound or not, in store order as one chain on the active profile
// (on "{}" without one), within one budget of five seconds. The store is copied first and not
// held while scripts run; the results are written afterwards to the overrides that were run as
// they were (an override edited meanwhile keeps what it had).
[[nodiscard]] CommandResult validate_overrides(OverridesContext& ctx, CommandContext&) {
  // Filled only with what validation needs: the overrides, the active id and, if it is found, that
  // one profile.
  StoreSchema snapshot;
  {
    const auto doc = ctx.store.snapshot();
    snapshot.overrides = doc->schema.overrides;
    snapshot.active_profile = doc->schema.active_profile;
    if (snapshot.active_profile) {
      if (const core::Profile* p = core::find_profile(doc->schema.profiles, *snapshot.active_profile))
        snapshot.profiles.push_back(*p);
    }
  }
  const core::render::RenderEnv& env = ctx.renderer.env();
  // Fixed once before the loop, so a slow override uses up the time of those after it.
  const auto deadline = env.now() + core::render::kOverrideBudget;
  core::render::Working working(snapshot.profiles.empty() ? std::string("{}") : snapshot.profiles.front().content);

  // The pointer refers to the private snapshot, whose overrides are not modified afterwards, so it
  // stays valid until the results are saved.
  struct Outcome {
    const OverrideDef* ran;
    std::optional<std::string> error;
  };
  std::vector<Outcome> outcomes;
  std::size_t failed = 0;
  for (const auto& o : snapshot.overrides) {
    // Skipped overrides get no outcome, so their earlier last_error is kept.
    if (!o.enabled) continue;
    Outcome outcome{&o, std::nullopt};
    // With three overrides and a first one that uses up the five seconds, the other two are not
    // started; all three get an error and the reply counts 3.
    if (env.now() < deadline) {
      // A failure leaves the working text as it was for the next override.
      core::render::Working attempt = working;
      if (auto done = core::render::apply_override(o.kind, o.content, attempt, deadline, env))
        working = std::move(attempt);
      else
        outcome.error = localized(done.error());
    } else {
      outcome.error = localized(texts::not_validated());
    }
    if (outcome.error) ++failed;
    outcomes.push_back(std::move(outcome));
  }

  // Matches by id against the live document: an override removed meanwhile is not brought back,
  // and one added meanwhile has no outcome and is left alone.
  auto saved = commit(ctx, [&](StoreSchema& live) -> Result<void> {
    for (auto& o : live.overrides) {
      auto it = std::find_if(outcomes.begin(), outcomes.end(), [&](const Outcome& r) { return r.ran->id == o.id; });
      if (it == outcomes.end()) continue;
      // A new name alone does not discard the result, as only kind and content decide what ran.
      if (o.kind != it->ran->kind || o.content != it->ran->content) continue;  // changed since it ran
      // An error is recorded even if the override was switched off meanwhile, but an old error is
      // cleared only while it is still enabled.
      if (it->error)
        o.last_error = *it->error;
      else if (o.enabled)
        o.last_error.reset();
    }
    return {};
  });
  // A failed save is reported ahead of failed validations, since the results were then not stored.
  // Otherwise they are already saved when the count is returned as an error.
  if (!saved) return reply_error(saved.error());
  if (failed > 0) return reply_error(texts::validation_failed(failed));
  return reply_null();
}

}  // namespace

// Declares each command's arguments and ties its name to a handler. The slot is captured by
// reference, so it must outlive the returned family.
ipc::CommandFamily override_commands(const ipc::Slot<OverridesContext>& state) {
  using ipc::ArgType;
  // Each body may render, run the override scripts or reload the engine: on a blocking worker,
  // never one of the asynchronous commands'.
  constexpr auto Bl = ipc::CommandKind::Blocking;
  constexpr auto S = ArgType::String;
  constexpr auto B = ArgType::Boolean;
  // As the third member of an argument it marks one that may be missing; update_override is the
  // only command using it.
  constexpr bool opt = false;
  ipc::CommandFamily family{{
                                {"list_overrides", Bl, {}},
                                {"create_override", Bl, {{"name", S}, {"kind", S}}},
                                {"update_override", Bl, {{"id", S}, {"content", S, opt}, {"name", S, opt}}},
                                {"remove_override", Bl, {{"id", S}}},
                                {"set_override_enabled", Bl, {{"id", S}, {"enabled", B}}},
                                {"toggle_override_binding", Bl, {{"profileId", S}, {"overrideId", S}, {"enabled", B}}},
                                {"validate_overrides", Bl, {}},
                                {"apply_overrides", Bl, {}},
                            },
                            {}};
  auto bind = [&](const char* name, Handler handler) {
    // The context is looked up on every call, so the slot may be filled after the family is built;
    // until then a command answers with an error. The name must equal the one in the table above.
    family.handlers[name] = [&state, handler](CommandContext& call) -> CommandResult {
      auto ctx = state.require("state", call.command);
      if (!ctx) return reply_error(ctx.error());
      return handler(**ctx, call);
    };
  };
  bind("list_overrides", list_overrides);
  bind("create_override", create_override);
  bind("update_override", update_override);
  bind("remove_override", remove_override);
  bind("set_override_enabled", set_override_enabled);
  bind("toggle_override_binding", toggle_override_binding);
  bind("validate_overrides", validate_overrides);
  bind("apply_overrides", apply_overrides);
  return family;
}

}  // namespace velmoran::app::render
