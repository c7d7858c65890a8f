/*
 * Adds the user's enabled rule sets to a mihomo or sing-box configuration. The text functions read
 * the configuration into a yaml::Value tree, hand it to the tree function of the same name and
 * write it out again only if that reports a change. Both tree functions first go through
 * check_rule_set_cache, which picks the sets whose target exists and checks their ids and entries.
 * They then build the inline definitions and the matching rules, and put those rules ahead of the
 * profile's own. The sing-box path goes through the same tree type after strict JSON reading.
 */
#include "core/rule_sets/rule_set_injection.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/rule_sets/rule_set_content.h"
#include "core/rule_sets/texts.h"
#include "core/user_rules/texts.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::rules {

namespace {

using Refusal = std::unexpected<Message>;

// The id becomes part of a provider name or tag, and for mihomo that name sits inside a
// comma-separated rule line. The allowed characters keep commas and spaces out; "a.b" is refused
// as well, and 80 bytes is the longest id accepted.
bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view behavior_name(RuleSetBehavior b) { return json_name(b); }

// Without an enabled set nothing is added, and the text is not even read.
bool none_enabled(std::span<const RuleSet> sets) {
  // An empty list counts as none enabled too, since none_of is true for an empty range.
  return std::none_of(sets.begin(), sets.end(), [](const RuleSet& s) { return s.enabled; });
}

// The result points into the caller's sets, so these must outlive it and must not be moved or
// resized while it is in use.
[[nodiscard]] Result<std::vector<const RuleSet*>> select_sets(const text::NameList& policies,
                                                              std::span<const RuleSet> sets) {
  std::vector<const RuleSet*> selected;
  for (const auto& set : sets) {
    // Skipping comes before checking: a disabled set, or one whose target has left the profile,
    // may have a bad id or an empty cache without blocking the others.
    if (!set.enabled) continue;
    // A target with a comma or a control character would break the rule line: no policy has it.
    if (set.target.empty() || !is_plain_target(set.target)) continue;
    if (!policies.contains(set.target)) continue;
    // Only sets already selected are compared, so an id shared with a skipped set is no repeat.
    const bool repeated =
        std::any_of(selected.begin(), selected.end(), [&](const RuleSet* s) { return s->id == set.id; });
    if (!is_valid_id(set.id) || repeated) return Refusal(texts::invalid_or_duplicate_id());
    if (set.payload.empty()) return Refusal(texts::no_cached_entries());
    for (const auto& entry : set.payload) {
      // The converted rule is thrown away; only the refusal matters here. Mihomo gets the entries
      // unchanged, so this is the one place on that path where an entry is checked.
      if (auto c = convert_classical_rule(set.behavior, entry); !c) return Refusal(std::move(c.error()));
    }
    selected.push_back(&set);
  }
  return selected;
}

}  // namespace

std::string rule_set_tag(std::string_view id) { return "velmoran-ruleset-" + std::string(id); }

[[nodiscard]] Result<std::vector<const RuleSet*>> check_rule_set_cache(const nlohmann::json& document,
                                                                       std::span<const RuleSet> sets) {
  return select_sets(collect_policy_names(document), sets);
}

[[nodiscard]] Result<std::vector<const RuleSet*>> check_rule_set_cache(const yaml::Value& document,
                                                                       std::span<const RuleSet> sets) {
  return select_sets(collect_policy_names(document), sets);
}

[[nodiscard]] Result<bool> inject_rule_sets_clash(yaml::Value& doc, std::span<const RuleSet> sets) {
  if (none_enabled(sets)) return false;
  // Everything below works through this pointer into doc, so the edits land in the caller's tree.
  yaml::Value* top = as_mapping(doc);
  if (!top) return Refusal(texts::config_not_an_object());
  auto selected = check_rule_set_cache(*top, sets);
  if (!selected) return Refusal(std::move(selected.error()));
  if (selected->empty()) return false;

  // A key that is present but null is refused here, so a null met in the loop below can only be
  // one that operator[] has just created.
  if (const yaml::Value* it = top->find("rule-providers"); it && !it->untagged().is_mapping())
    return Refusal(texts::providers_not_an_object());
  yaml::Value added = yaml::Value::sequence();
  for (const RuleSet* set : *selected) {
    const std::string name = rule_set_tag(set->id);
    yaml::Value& providers = (*top)["rule-providers"].untagged();
    if (providers.is_null()) providers = yaml::Value::mapping();  // created on first use
    // Ids are already unique among the selected sets, so a hit is a provider of the profile
    // itself.
    if (providers.contains(name)) return Refusal(texts::provider_name_taken());
    yaml::Value provider = yaml::Value::mapping();
    provider.set("type", "inline");
    provider.set("behavior", behavior_name(set->behavior));
    yaml::Value payload = yaml::Value::sequence();
    for (const auto& entry : set->payload) payload.push_back(entry);
    provider.set("payload", std::move(payload));
    providers.set(name, std::move(provider));
    // Three fields joined by commas, for example "RULE-SET,velmoran-ruleset-ads,REJECT". The id
    // and target checks in select_sets keep further commas out.
    added.push_back("RULE-SET," + name + "," + set->target);
  }
  if (yaml::Value* rules = top->find("rules")) {
    // This refusal can come after providers were added, so a tree that was refused is not to be
    // used; the text function drops its own.
    if (!rules->untagged().is_sequence()) return Refusal(texts::rules_not_a_list());
    // The profile's rules follow the new ones in their old order. Rules are tried from the top, so
    // behind a MATCH line the new ones would never be reached.
    for (auto& item : rules->untagged().items()) added.push_back(std::move(item));
  }
  top->set("rules", std::move(added));
  return true;
}

[[nodiscard]] Result<bool> inject_rule_sets_singbox(yaml::Value& doc, std::span<const RuleSet> sets) {
  if (none_enabled(sets)) return false;
  if (!doc.is_mapping()) return Refusal(texts::config_not_an_object());
  auto selected = check_rule_set_cache(doc, sets);
  if (!selected) return Refusal(std::move(selected.error()));
  if (selected->empty()) return false;

  if (!doc.contains("route")) doc.set("route", yaml::Value::mapping());
  if (!doc.find("route")->is_mapping()) return Refusal(texts::route_not_an_object());
  yaml::Value rule_sets = yaml::Value::sequence();
  if (const yaml::Value* existing = doc.find("route")->find("rule_set")) {
    if (!existing->is_sequence()) return Refusal(texts::route_rule_set_not_a_list());
    // A copy, so the existing entries stay in doc untouched until every set has been built.
    rule_sets = *existing;
  }
  yaml::Value added = yaml::Value::sequence();
  for (const RuleSet* set : *selected) {
    const std::string tag = rule_set_tag(set->id);
    // Entries that are not objects or have no string tag cannot clash and are passed over. The
    // list also holds the sets added in earlier rounds.
    const bool taken = std::any_of(rule_sets.items().begin(), rule_sets.items().end(), [&](const yaml::Value& item) {
      const yaml::Value* t = item.find("tag");
      return t && t->as_string() && *t->as_string() == tag;
    });
    if (taken) return Refusal(texts::rule_set_tag_taken());
    yaml::Value headless = yaml::Value::sequence();
    for (const auto& entry : set->payload) {
      // Checked once during selection and converted again here, this time for the result:
      // "DST-PORT,+8080" turns into {"port":[8080]}.
      auto rule = convert_classical_rule(set->behavior, entry);
      if (!rule) return Refusal(std::move(rule.error()));
      headless.push_back(headless_rule_value(*rule));
    }
    yaml::Value inline_set = yaml::Value::mapping();
    inline_set.set("type", "inline");
    inline_set.set("tag", tag);
    inline_set.set("rules", std::move(headless));
    rule_sets.push_back(std::move(inline_set));
    yaml::Value tags = yaml::Value::sequence();
    tags.push_back(tag);
    yaml::Value match = yaml::Value::mapping();
    match.set("rule_set", std::move(tags));
    // The builder gets the whole document because a target may need more than a rule: a DIRECT
    // target can bring a direct outbound with it.
    auto route_rule = build_singbox_route_rule(doc, match, set->target);
    if (!route_rule) return Refusal(std::move(route_rule.error()));
    added.push_back(std::move(*route_rule));
  }
  // Looked up only now, since the builder may have changed doc during the loop and an earlier
  // pointer into it could be stale.
  yaml::Value& route = *doc.find("route");
  if (yaml::Value* rules = route.find("rules")) {
    if (!rules->is_sequence()) return Refusal(texts::route_rules_not_a_list());
    auto& moved = rules->items();
    added.items().insert(added.items().end(), std::make_move_iterator(moved.begin()),
                         std::make_move_iterator(moved.end()));
  }
  // Replaces the list whose items were just moved out, so no emptied values stay behind.
  route.set("rules", std::move(added));
  route.set("rule_set", std::move(rule_sets));
  return true;
}

[[nodiscard]] Result<std::string> inject_rule_sets_clash(std::string_view config, std::span<const RuleSet> sets) {
  if (none_enabled(sets)) return std::string(config);
  auto doc = yaml::read(config);
  if (!doc) return Refusal(texts::invalid_config_yaml());
  auto changed = inject_rule_sets_clash(*doc, sets);
  if (!changed) return Refusal(std::move(changed.error()));
  // Returning the input keeps comments and layout that reading and writing would lose.
  if (!*changed) return std::string(config);
  auto text = yaml::write(*doc);
  if (!text) return Refusal(texts::encoding_failed());
  return std::move(*text);
}

[[nodiscard]] Result<std::string> inject_rule_sets_singbox(std::string_view config, std::span<const RuleSet> sets) {
  if (none_enabled(sets)) return std::string(config);
  auto json_doc = read_strict_json(config);
  if (!json_doc) return Refusal(texts::invalid_config_json());
  auto doc = yaml::from_json(*json_doc);
  // Text that parses as JSON but has no form in the tree gets the same message as text that does
  // not parse.
  if (!doc) return Refusal(texts::invalid_config_json());
  auto changed = inject_rule_sets_singbox(*doc, sets);
  if (!changed) return Refusal(std::move(changed.error()));
  if (!*changed) return std::string(config);
  return write_compact_json(*doc);
}

}  // namespace velmoran::core::rules
