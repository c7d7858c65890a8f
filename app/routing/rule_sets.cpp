// The rule-set commands: listing, saving, the actions on one set and its refresh. Every change goes
// through the configuration-change transaction; a download runs before it, with no lock held, and
// an edit is then checked against the copy of the set it was based on.
#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/profiles/scheduler.h"
#include "app/routing/commands.h"
#include "app/routing/support.h"
#include "app/routing/texts.h"
#include "app/state/texts.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/random/random.h"
#include "core/rule_sets/rule_set_url.h"
#include "core/store/store_commit.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/user_rules/policy_names.h"

namespace velmoran::app::routing {

namespace {

using core::RuleSet;
using core::StoreSchema;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Edit = Result<void>;

core::Message task_failed() { return texts::rule_set_task_failed(); }
// One key serves both as the entry in the update-status table and as the source of the notices, so
// the two can be cleared together; for the id "r" it is "ruleset:r".
std::string status_key(std::string_view id) { return profiles::rule_set_status_key(id); }

// The values as sent: rule_set_save trims them and checks their ranges. Without an id the draft
// describes a new set.
struct Draft {
  std::optional<std::string> id;
  std::string name;
  std::string url;
  core::RuleSetBehavior behavior = core::RuleSetBehavior::Domain;
  std::string target;
  std::uint32_t interval_secs = 0;
};

// The draft object: the six keys (`id` may be null or absent), others skipped, none twice.
[[nodiscard]] Result<Draft> read_draft(std::string_view text) {
  core::json::Reader r(text);
  auto fail = [](const core::JsonError& e) { return app::fail(core::Message::verbatim(e.to_string())); };
  if (auto s = r.begin_object("struct Draft"); !s) return fail(s.error());
  Draft d;
  std::set<std::string> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    // A key without a value marks the end of the object; it is not an error.
    if (!*key) break;
    const std::string k = **key;
    if (auto s = r.expect_colon(); !s) return fail(s.error());
    const bool known =
        k == "id" || k == "name" || k == "url" || k == "behavior" || k == "target" || k == "interval_secs";
    // Only the known keys are tracked, so a repeated unknown key is skipped each time, while a
    // second "name" is refused instead of silently replacing the first.
    if (known && !seen.insert(k).second) return app::fail(texts::draft_duplicate_field(k));
    if (k == "id") {
      // A null is consumed here and leaves the id empty, the same result as leaving the key out.
      auto null = r.read_null();
      if (!null) return fail(null.error());
      if (!*null) {
        std::string v;
        if (auto s = r.read_string(v); !s) return fail(s.error());
        d.id = std::move(v);
      }
    } else if (k == "name" || k == "url" || k == "target") {
      std::string& field = k == "name" ? d.name : k == "url" ? d.url : d.target;
      if (auto s = r.read_string(field); !s) return fail(s.error());
    } else if (k == "behavior") {
      auto b = core::json::read_value<core::RuleSetBehavior>(r);
      if (!b) return fail(b.error());
      d.behavior = *b;
    } else if (k == "interval_secs") {
      std::uint64_t v = 0;
      // The upper bound makes the narrowing cast below lossless.
      if (auto s = r.read_unsigned(v, UINT32_MAX, "u32"); !s) return fail(s.error());
      d.interval_secs = static_cast<std::uint32_t>(v);
    } else if (auto s = r.skip_value(); !s) {
      return fail(s.error());
    }
  }
  if (auto s = r.end_object(); !s) return fail(s.error());
  // Refuses anything that follows the closing brace.
  if (auto s = r.finish(); !s) return fail(s.error());
  // Goes by the keys seen and not by the values, so an empty name or an interval of 0 counts as
  // present and is left to the later checks. The id is not in the list because it may be absent.
  for (const char* k : {"name", "url", "behavior", "target", "interval_secs"})
    if (!seen.count(k)) return app::fail(texts::draft_missing_field(k));
  return d;
}

// The policies a rule set may target in the document's configuration: "DIRECT", "REJECT", the
// groups, the nodes and the outbounds, each once.
core::text::NameList rule_set_targets(const RoutingContext& ctx, const StoreSchema& doc, bool apply_overrides) {
  auto tree = rendered_tree(ctx, doc, apply_overrides);
  // "DIRECT" and "REJECT" do not depend on the configuration, so they stay selectable when it
  // cannot be rendered or read.
  if (!tree) return {"DIRECT", "REJECT"};
  return core::rules::collect_policy_names(*tree);
}

bool plain_target(std::string_view target) { return !target.empty() && core::rules::is_plain_target(target); }

[[nodiscard]] Edit check_rule_set_target(const RoutingContext& ctx, const StoreSchema& doc, std::string_view target,
                                         bool apply_overrides) {
  // The text is checked first, which spares a render for a target that could not be valid anyway.
  // Both refusals give the same message.
  if (plain_target(target)) {
    if (rule_set_targets(ctx, doc, apply_overrides).contains(target)) return {};
  }
  return fail(texts::rule_set_target());
}

// The pointer leads into the document's vector: adding, erasing or moving sets invalidates it.
RuleSet* find_set(StoreSchema& doc, std::string_view id) {
  auto it = std::find_if(doc.rule_sets.begin(), doc.rule_sets.end(), [&](const RuleSet& s) { return s.id == id; });
  return it == doc.rule_sets.end() ? nullptr : &*it;
}

// Returns a copy, so the caller can download with no lock held and later compare the stored set
// with exactly what it started from.
[[nodiscard]] Result<RuleSet> find_rule_set(RoutingContext& ctx, std::string_view id) {
  const auto doc = ctx.store.snapshot();
  for (const auto& s : doc->schema.rule_sets)
    if (s.id == id) return s;
  return fail(texts::rule_set_missing());
}

// The stored set with the snapshot's id still equals the snapshot in every field.
[[nodiscard]] Edit check_rule_sets_unchanged(const std::vector<RuleSet>& sets, const RuleSet& snapshot) {
  for (const auto& s : sets)
    if (s.id == snapshot.id) {
      if (s == snapshot) return {};
      break;
    }
  return fail(texts::rule_set_stale());
}

// Runs only after a change or refresh has succeeded. It ends the back-off and the open notice of
// the set, which also keeps a removed set from leaving either behind, and then announces the new
// state.
void closing_steps(RoutingContext& ctx, std::string_view id) {
  ctx.mediator.forget_update_status(status_key(id));
  ctx.mediator.resolve_notices(status_key(id));
  ctx.mediator.emit(ipc::events::kRuleSetsUpdated, "null");
}

// The store-only record of a refresh's result, under the configuration-change lock. A failure is
// stored as its words in the message language of now.
[[nodiscard]] Edit record_rule_set_result(RoutingContext& ctx, const RuleSet& snapshot,
                                          const std::optional<core::Message>& failure,
                                          std::optional<std::uint64_t> updated_at) {
  // Held until the commit returns, so no configuration change can slip in between the phase check
  // and the write.
  auto config = ctx.changes.lock();
  if (ctx.changes.phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  std::optional<std::string> last_error;
  if (failure) last_error = localized(*failure);
  return ctx.store.commit([&](StoreSchema& doc) -> Edit {
    // A set edited during the download must not receive the result of a download it did not ask
    // for.
    if (auto same = check_rule_sets_unchanged(doc.rule_sets, snapshot); !same) return same;
    if (RuleSet* s = find_set(doc, snapshot.id)) {
      // Written in either case: a success passes no failure and thereby clears the old text.
      s->last_error = last_error;
      // A failure passes no time, so updated_at keeps telling when the entries were last
      // confirmed.
      if (updated_at) s->updated_at = *updated_at;
    }
    return {};
  });
}

nlohmann::ordered_json rule_set_view(const RuleSet& s) {
  nlohmann::ordered_json v;
  v["id"] = s.id;
  v["name"] = s.name;
  v["url"] = s.url;
  v["behavior"] = std::string(core::json_name(s.behavior));
  v["target"] = s.target;
  v["enabled"] = s.enabled;
  v["interval_secs"] = s.interval_secs;
  v["updated_at"] = s.updated_at;
  v["last_error"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
  // The entries themselves stay out of the reply; only their number is sent.
  v["count"] = s.payload.size();
  return v;
}

[[nodiscard]] CommandResult rule_sets_get(RoutingContext& ctx, CommandContext&) {
  // The list and the targets come from one copy, so they describe the same state of the store.
  const StoreSchema doc = copy_store(ctx);
  nlohmann::ordered_json out;
  out["sets"] = nlohmann::ordered_json::array();
  for (const auto& s : doc.rule_sets) out["sets"].push_back(rule_set_view(s));
  out["targets"] = rule_set_targets(ctx, doc, overrides_on(ctx)).names();
  return reply_json(out.dump());
}

[[nodiscard]] CommandResult rule_set_save(RoutingContext& ctx, CommandContext& call) {
  auto draft = read_draft(*call.args.json("draft"));
  if (!draft) return reply_error(ipc::invalid_args("draft", call.command, draft.error()));
  const std::string name(core::text::trim(draft->name));
  const std::string target(core::text::trim(draft->target));
  // Counts code points and not bytes: 80 characters of four bytes each, 320 bytes in all, still
  // fit.
  const std::size_t chars = core::text::code_point_count(name);
  if (chars < 1 || chars > 80 || core::rules::has_control_character(name)) return reply_error(texts::rule_set_name());
  // Both ends are allowed: 300 s and 604800 s, which is seven days, pass; 299 and 604801 do not.
  if (draft->interval_secs < 300 || draft->interval_secs > 604800) return reply_error(texts::rule_set_interval());
  auto url = core::rules::validate_rule_set_url(draft->url);
  if (!url) return reply_error(url.error());
  std::optional<RuleSet> snapshot;
  if (draft->id) {
    auto found = find_rule_set(ctx, *draft->id);
    if (!found) return reply_error(found.error());
    snapshot = std::move(*found);
  }

  RuleSet record;
  // Only a new set, another URL or another behavior needs new entries. The comparison uses the
  // validated URL, and a change of name, target or interval keeps the entries along with their
  // timestamp.
  const bool download = !snapshot || snapshot->url != *url || snapshot->behavior != draft->behavior;
  if (download) {
    // May take long and runs before the transaction. A failure ends the save here with nothing
    // stored.
    auto entries = download_rule_set(*url, draft->behavior, ctx.download_options);
    if (!entries) return reply_error(entries.error());
    record.payload = std::move(*entries);
    record.updated_at = ctx.mediator.unix_now_secs();
  } else {
    record.payload = snapshot->payload;
    record.updated_at = snapshot->updated_at;
  }
  if (snapshot) {
    record.id = snapshot->id;
  } else {
    // Made once, outside the edit, so each run of put writes the same id.
    record.id = core::random::uuid_v4_hex();
  }
  record.name = name;
  record.url = *url;
  record.behavior = draft->behavior;
  record.target = target;
  // The draft has no such field, so an edit keeps the current switch and a new set starts enabled.
  // last_error is not carried over either: a successful save drops the text of an earlier failure.
  record.enabled = snapshot ? snapshot->enabled : true;
  record.interval_secs = draft->interval_secs;

  const bool apply = overrides_on(ctx);
  auto put = [record, snapshot](StoreSchema& doc) -> Edit {
    // The entries and the switch come from the snapshot, so writing the record over a set changed
    // since then would undo that change.
    if (snapshot)
      if (auto same = check_rule_sets_unchanged(doc.rule_sets, *snapshot); !same) return same;
    // The set's own id is left out, otherwise saving it with its URL unchanged would clash with
    // itself.
    for (const auto& s : doc.rule_sets)
      if (s.id != record.id && s.url == record.url) return fail(texts::rule_set_duplicate_url());
    // The limit concerns additions only: with 32 sets stored a 33rd is refused, while each of the
    // 32 can still be edited.
    if (!snapshot && doc.rule_sets.size() >= 32) return fail(texts::rule_set_too_many());
    // An edited set keeps its place in the list, a new one goes to the end.
    if (RuleSet* existing = find_set(doc, record.id))
      *existing = record;
    else
      doc.rule_sets.push_back(record);
    return {};
  };
  // The first function checks and then edits, the second only edits. Both go through put, so what
  // is validated and what is stored cannot drift apart.
  auto edit = checked_edit(
      [&ctx, record, put, apply](StoreSchema& doc) -> Edit {
        if (auto ok = check_rule_set_target(ctx, doc, record.target, apply); !ok) return ok;
        if (auto ok = put(doc); !ok) return ok;
        // Comes after put so that the render includes the new record. Without an active profile
        // there is no configuration to validate.
        if (doc.active_profile) return validation_render(ctx, doc, apply);
        return {};
      },
      put);
  if (auto done = ctx.changes.run(edit); !done) return reply_error(done.error());
  closing_steps(ctx, record.id);
  return reply_null();
}

[[nodiscard]] CommandResult rule_set_change(RoutingContext& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  const std::string action = *call.args.string("action");
  const bool apply = overrides_on(ctx);
  auto act = [id, action](StoreSchema& doc) -> Edit {
    auto& sets = doc.rule_sets;
    auto it = std::find_if(sets.begin(), sets.end(), [&](const RuleSet& s) { return s.id == id; });
    if (it == sets.end()) return fail(texts::rule_set_missing());
    if (action == "up") {
      // At either end of the list a move does nothing and still succeeds.
      if (it != sets.begin()) std::iter_swap(it, it - 1);
    } else if (action == "down") {
      if (it + 1 != sets.end()) std::iter_swap(it, it + 1);
    } else if (action == "enable") {
      it->enabled = true;
    } else if (action == "disable") {
      it->enabled = false;
    } else if (action == "remove") {
      sets.erase(it);
    } else {
      // Reached only for a set that exists, so an unknown id is reported before an unknown action.
      return fail(texts::rule_set_unknown_action());
    }
    return {};
  };
  auto edit = checked_edit(
      [&ctx, id, action, act, apply](StoreSchema& doc) -> Edit {
        // The policy may have vanished while the set was off, so its target is checked again
        // before it is switched on. For an id that is not found this step is passed over, and act
        // reports the missing set.
        if (action == "enable")
          if (RuleSet* s = find_set(doc, id))
            if (auto ok = check_rule_set_target(ctx, doc, s->target, apply); !ok) return ok;
        if (auto ok = act(doc); !ok) return ok;
        if (doc.active_profile) return validation_render(ctx, doc, apply);
        return {};
      },
      act);
  if (auto done = ctx.changes.run(edit); !done) return reply_error(done.error());
  closing_steps(ctx, id);
  return reply_null();
}

[[nodiscard]] CommandResult rule_set_update(RoutingContext& ctx, CommandContext& call) {
  if (auto done = rule_set_transaction(ctx, *call.args.string("id")); !done) return reply_error(done.error());
  return reply_null();
}

}  // namespace

// Shared by the update command and the schedule. It ends in one of three ways: a failure recorded
// on the set, unchanged entries with just a new timestamp, or changed entries put through the
// configuration change.
[[nodiscard]] Result<void> rule_set_transaction(RoutingContext& ctx, const std::string& id) {
  auto snapshot = find_rule_set(ctx, id);
  if (!snapshot) return fail(snapshot.error());
  auto entries = download_rule_set(snapshot->url, snapshot->behavior, ctx.download_options);
  // Read once, after the download, so both successful paths store the time at which the entries
  // arrived.
  const std::uint64_t now = ctx.mediator.unix_now_secs();
  if (!entries) {
    // If even the record is refused, that refusal is returned in place of the download error. This
    // is how a failed download of a set edited meanwhile comes out as stale.
    if (auto recorded = record_rule_set_result(ctx, *snapshot, entries.error(), std::nullopt); !recorded)
      return recorded;
    // Only the event is sent: the full closing steps would also wipe the back-off and the notice,
    // which must outlast a failure.
    ctx.mediator.emit(ipc::events::kRuleSetsUpdated, "null");
    return fail(entries.error());
  }
  // Compares the entries in order, so the same entries in another order count as a change. Equal
  // entries need no render and no reload.
  if (*entries == snapshot->payload) {
    if (auto recorded = record_rule_set_result(ctx, *snapshot, std::nullopt, now); !recorded) return recorded;
    closing_steps(ctx, id);
    return {};
  }
  const bool apply = overrides_on(ctx);
  // Holds its own copies of the snapshot and the entries, as the edit is handed over twice below.
  auto refresh = [snapshot = *snapshot, entries = *entries, now](StoreSchema& doc) -> Edit {
    if (auto same = check_rule_sets_unchanged(doc.rule_sets, snapshot); !same) return same;
    RuleSet* s = find_set(doc, snapshot.id);
    if (!s) return fail(texts::rule_set_stale());
    s->payload = entries;
    s->updated_at = now;
    s->last_error.reset();
    return {};
  };
  auto edit = checked_edit(
      [&ctx, refresh, apply](StoreSchema& doc) -> Edit {
        if (auto ok = refresh(doc); !ok) return ok;
        if (doc.active_profile) return validation_render(ctx, doc, apply);
        return {};
      },
      refresh);
  auto done = ctx.changes.run(edit);
  if (done) {
    closing_steps(ctx, id);
    return {};
  }
  // A stale set belongs to someone else's newer edit, so this result is not written onto it.
  if (done.error().is(texts::rule_set_stale)) return done;
  // The download worked but the change did not: the set gets the error text and keeps its old
  // entries and timestamp, so it is still due.
  if (auto recorded = record_rule_set_result(ctx, *snapshot, done.error(), std::nullopt); !recorded) return recorded;
  ctx.mediator.emit(ipc::events::kRuleSetsUpdated, "null");
  return done;
}

[[nodiscard]] std::expected<void, profiles::RuleSetRefreshFailure> scheduled_rule_set_refresh(RoutingContext& ctx,
                                                                                              const std::string& id) {
  auto done = rule_set_transaction(ctx, id);
  if (done) return {};
  // Tells the scheduler to drop this run without counting it; all other errors count as failures.
  const bool overtaken = done.error().is(texts::rule_set_stale);
  return std::unexpected(profiles::RuleSetRefreshFailure{overtaken, std::move(done.error())});
}

// Rule sets.
ipc::CommandFamily rule_sets_commands(const ipc::Slot<RoutingContext>& state) {
  constexpr auto S = ipc::ArgType::String;
  constexpr auto O = ipc::ArgType::Object;
  constexpr auto Bl = ipc::CommandKind::Blocking;
  // The handlers dereference these arguments without a check, so the names and types here must
  // match what each handler reads.
  ipc::CommandFamily family{{
                                {"rule_sets_get", Bl, {}},
                                {"rule_set_save", Bl, {{"draft", O}}},
                                {"rule_set_update", Bl, {{"id", S}}},
                                {"rule_set_change", Bl, {{"id", S}, {"action", S}}},
                            },
                            {}};
  bind(family, state, "rule_sets_get", rule_sets_get);
  bind(family, state, "rule_set_save", rule_set_save, task_failed);
  bind(family, state, "rule_set_update", rule_set_update, task_failed);
  bind(family, state, "rule_set_change", rule_set_change, task_failed);
  return family;
}

}  // namespace velmoran::app::routing
