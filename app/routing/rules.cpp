// The user-rule and process-rule commands. Reads copy the store under its lock and render the copy
// outside it; changes go through the configuration-change transaction, whose working copy the
// checks render (overrides run exactly while the safe-mode flag is clear).
#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/routing/commands.h"
#include "app/routing/support.h"
#include "app/routing/texts.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/random/random.h"
#include "core/text/unicode.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"

namespace velmoran::app::routing {

namespace {

using core::ProcessRule;
using core::StoreSchema;
using core::UserRule;
using core::UserRuleKind;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Edit = Result<void>;

// The policy names of the document's configuration: "DIRECT", "REJECT", the groups and the
// outbounds; just the first two when the render or its reading fails.
core::text::NameList rule_targets(const RoutingContext& ctx, const StoreSchema& doc) {
  auto tree = rendered_tree(ctx, doc, overrides_on(ctx));
  // With only these two left, a rule that names a group is treated as having no usable target
  // until the configuration renders again.
  if (!tree) return {"DIRECT", "REJECT"};
  return core::rules::collect_rule_targets(*tree);
}

nlohmann::ordered_json user_rule_json(const UserRule& r) {
  nlohmann::ordered_json v;
  v["id"] = r.id;
  v["kind"] = std::string(core::json_name(r.kind));
  v["value"] = r.value;
  v["target"] = r.target;
  v["enabled"] = r.enabled;
  return v;
}

// [i, j]: the enabled suffix rule at j, earlier than i, may cover the rule at i.
std::vector<std::pair<std::size_t, std::size_t>> overlap_pairs(const std::vector<UserRule>& rules,
                                                               const core::text::NameList& targets) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // A disabled rule, or one whose target is not available, neither covers another nor counts as
  // covered.
  auto usable = [&](const UserRule& r) { return r.enabled && targets.contains(r.target); };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const UserRule& p = rules[i];
    // An address range cannot be matched by a domain suffix.
    if (!usable(p) || p.kind == UserRuleKind::IpCidr) continue;
    for (std::size_t j = 0; j < i; ++j) {
      const UserRule& r = rules[j];
      if (!usable(r) || r.kind != UserRuleKind::DomainSuffix) continue;
      // The suffix must begin at a label boundary. For "a.b.com" and "b.com" the index is 7 - 5 -
      // 1 = 1, which is the dot; "ab.com" has an "a" there and is not covered. The longer-than
      // test comes first and keeps the subtraction from wrapping.
      if (p.value == r.value || (p.value.size() > r.value.size() && p.value.ends_with(r.value) &&
                                 p.value[p.value.size() - r.value.size() - 1] == '.')) {
        pairs.emplace_back(i, j);
        break;
      }
    }
  }
  return pairs;
}

[[nodiscard]] CommandResult user_rules_get(RoutingContext& ctx, CommandContext&) {
  const StoreSchema doc = copy_store(ctx);
  const auto targets = rule_targets(ctx, doc);
  nlohmann::ordered_json out;
  out["overlaps"] = nlohmann::ordered_json::array();
  // The pairs are positions in the "rules" array of this same reply, which is why both are built
  // from one copy of the store.
  for (const auto& [i, j] : overlap_pairs(doc.user_rules, targets)) out["overlaps"].push_back({i, j});
  out["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : doc.user_rules) out["rules"].push_back(user_rule_json(r));
  out["targets"] = targets.names();
  return reply_json(out.dump());
}

// Serves both lists of user_rules_set; the key is passed on so that an error names the argument at
// fault.
[[nodiscard]] Result<std::vector<UserRule>> read_user_rules(const CommandContext& call, const char* key) {
  const std::string text = *call.args.json(key);
  core::json::Reader r(text);
  auto rules = core::json::read_value<std::vector<UserRule>>(r);
  if (!rules) return fail(ipc::invalid_args(key, call.command, rules.error().to_string()));
  if (auto end = r.finish(); !end) return fail(ipc::invalid_args(key, call.command, end.error().to_string()));
  return std::move(*rules);
}

// Replaces the whole list. The caller also sends the list it started from, and the change is
// refused if the stored one has moved on since.
[[nodiscard]] CommandResult user_rules_set(RoutingContext& ctx, CommandContext& call) {
  auto expected = read_user_rules(call, "expected");
  if (!expected) return reply_error(expected.error());
  auto rules = read_user_rules(call, "rules");
  if (!rules) return reply_error(rules.error());
  if (rules->size() > 512) return reply_error(texts::too_many_user_rules());
  std::set<std::string> ids;
  std::set<std::pair<UserRuleKind, std::string>> conditions;
  for (UserRule& rule : *rules) {
    auto value = core::rules::validate_user_rule_value(rule.kind, rule.value);
    if (!value) return reply_error(value.error());
    // The validated form replaces the text as sent, so the duplicate check below and the store
    // both work with it.
    rule.value = std::move(*value);
    // The insertion doubles as the duplicate check: it reports false for an id already seen in
    // this list.
    if (rule.id.empty() || rule.id.size() > 128 || !ids.insert(rule.id).second)
      return reply_error(texts::invalid_rule_identity());
    if (rule.target.empty() || rule.target.size() > 256 || !core::rules::is_plain_target(rule.target))
      return reply_error(texts::invalid_rule_identity());
    // Kind and value alone identify a condition, so two rules that differ only in target or switch
    // are still duplicates.
    if (!conditions.emplace(rule.kind, rule.value).second) return reply_error(texts::duplicate_user_rule());
  }

  auto replace = [expected = *expected, rules = *rules](StoreSchema& doc) -> Edit {
    // The whole lists are compared, order included, so a mere reordering elsewhere is also a
    // conflict.
    if (doc.user_rules != expected) return fail(texts::same_words(texts::kRulesChanged));
    doc.user_rules = rules;
    return {};
  };
  auto edit = checked_edit(
      [&ctx, expected = *expected, rules = *rules, replace](StoreSchema& doc) -> Edit {
        // Repeated ahead of replace, because the comparison with the stored rules below makes
        // sense only for the list the caller saw, and a conflict needs no render.
        if (doc.user_rules != expected) return fail(texts::same_words(texts::kRulesChanged));
        // Rendered before the replacement, while the document still holds the old rules.
        const auto names = rule_targets(ctx, doc);
        for (const UserRule& rule : rules) {
          // A disabled rule may name a policy that does not exist at the moment.
          if (!rule.enabled || names.contains(rule.target)) continue;
          // A rule that was already enabled in exactly this form may stay although its policy is
          // gone, so one lost policy does not block edits to the other rules. Switching such a
          // rule on, or changing its value, is refused.
          const bool kept = std::any_of(doc.user_rules.begin(), doc.user_rules.end(), [&](const UserRule& old) {
            return old.enabled && old.id == rule.id && old.kind == rule.kind && old.value == rule.value &&
                   old.target == rule.target;
          });
          if (!kept) return fail(texts::same_words(texts::kPolicyUnavailable));
        }
        return replace(doc);
      },
      replace);
  if (auto done = ctx.changes.run(edit); !done) return reply_error(done.error());
  return reply_null();
}

[[nodiscard]] CommandResult process_rules_get(RoutingContext& ctx, CommandContext&) {
  const StoreSchema doc = copy_store(ctx);
  nlohmann::ordered_json out;
  out["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : doc.process_rules) {
    nlohmann::ordered_json v;
    v["id"] = r.id;
    v["process"] = r.process;
    v["target"] = r.target;
    out["rules"].push_back(std::move(v));
  }
  out["targets"] = rule_targets(ctx, doc).names();
  return reply_json(out.dump());
}

// The target names a group or an outbound of the working copy's configuration.
[[nodiscard]] Edit check_process_target(const RoutingContext& ctx, const StoreSchema& doc, std::string_view target) {
  // Valid in any configuration, so these two need no render and can be set even when it would
  // fail.
  if (target == "DIRECT" || target == "REJECT") return {};
  auto rendered = ctx.renderer.render(doc, overrides_on(ctx));
  if (!rendered) return fail(core::render::render_error_message(rendered.error()));
  // The rendered text is parsed again, since the names are collected from the tree.
  auto tree = with_outside_words(core::rules::read_config_tree(rendered->config));
  if (!tree) return fail(std::move(tree.error()));
  // "DIRECT" and "REJECT" lead the list whatever the configuration holds, and were answered above.
  if (!core::rules::collect_rule_targets(*tree).contains(target)) return fail(texts::same_words(texts::kTargetGone));
  return {};
}

[[nodiscard]] CommandResult process_rule_set(RoutingContext& ctx, CommandContext& call) {
  // May be absent; an absent and an empty id both ask for a new rule.
  const std::optional<std::string> given_id = call.args.string("id");
  const std::string process(core::text::trim(*call.args.string("process")));
  const std::string target(core::text::trim(*call.args.string("target")));
  if (!core::rules::is_valid_label(process)) return reply_error(texts::same_words(texts::kProcessLabel));
  if (target.empty() || !core::rules::is_plain_target(target))
    return reply_error(texts::same_words(texts::kTargetEmpty));
  const bool edit_existing = given_id && !given_id->empty();
  std::string id;
  if (edit_existing) {
    id = *given_id;
  } else {
    // Generated outside the change, so both functions given to checked_edit write the same id.
    id = core::random::uuid_v4_hex();
  }
  auto change = [id, process, target, edit_existing](StoreSchema& doc) -> Edit {
    if (edit_existing) {
      auto it = std::find_if(doc.process_rules.begin(), doc.process_rules.end(),
                             [&](const ProcessRule& r) { return r.id == id; });
      // A rule removed in the meantime is reported and not created anew under its old id.
      if (it == doc.process_rules.end()) return fail(texts::rule_not_found());
      it->process = process;
      it->target = target;
    } else {
      doc.process_rules.push_back({id, process, target});
    }
    return {};
  };
  // The target is checked on the working copy inside the transaction, so it is judged against the
  // configuration the rule will join.
  auto edit = checked_edit(
      [&ctx, target, change](StoreSchema& doc) -> Edit {
        if (auto ok = check_process_target(ctx, doc, target); !ok) return ok;
        return change(doc);
      },
      change);
  if (auto done = ctx.changes.run(edit); !done) return reply_error(done.error());
  return reply_null();
}

[[nodiscard]] CommandResult process_rule_remove(RoutingContext& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  // Needs no separate check step: a removal brings in no new target. Erasing nothing is an error,
  // so a second removal of the same id fails.
  auto done = ctx.changes.run([id](StoreSchema& doc) -> Edit {
    if (std::erase_if(doc.process_rules, [&](const ProcessRule& r) { return r.id == id; }) == 0)
      return fail(texts::rule_not_found());
    return {};
  });
  if (!done) return reply_error(done.error());
  return reply_null();
}

}  // namespace

// User rules and process rules.
ipc::CommandFamily rules_commands(const ipc::Slot<RoutingContext>& state) {
  constexpr auto S = ipc::ArgType::String;
  constexpr auto A = ipc::ArgType::Array;
  constexpr auto Bl = ipc::CommandKind::Blocking;
  // Marks "id" as an argument that may be left out. process_rule_set reads it as an optional,
  // while the other handlers dereference theirs directly and rely on them being required.
  constexpr bool opt = false;
  ipc::CommandFamily family{{
                                {"user_rules_get", Bl, {}},
                                {"user_rules_set", Bl, {{"expected", A}, {"rules", A}}},
                                {"process_rules_get", Bl, {}},
                                {"process_rule_set", Bl, {{"id", S, opt}, {"process", S}, {"target", S}}},
                                {"process_rule_remove", Bl, {{"id", S}}},
                            },
                            {}};
  bind(family, state, "user_rules_get", user_rules_get);
  bind(family, state, "user_rules_set", user_rules_set);
  bind(family, state, "process_rules_get", process_rules_get);
  bind(family, state, "process_rule_set", process_rule_set);
  bind(family, state, "process_rule_remove", process_rule_remove);
  return family;
}

}  // namespace velmoran::app::routing
