#include "core/rule_sets/rule_set_injection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/rule_sets/rule_set_content.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"

namespace velmoran::core::rules {

namespace {

using Refusal = std::unexpected<std::string>;

std::string say(bool english, std::string_view en, std::string_view zh) { return std::string(english ? en : zh); }

bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view behavior_name(RuleSetBehavior b) { return json_name(b); }

// The selection shared by both engines: the document as read, or its refusal.
template <class Read>
std::expected<std::pair<nlohmann::json, std::vector<const RuleSet*>>, std::string> read_and_select(
    std::string_view config, std::span<const RuleSet> sets, bool english, Read&& read, std::string_view invalid) {
  auto doc = read(config);
  if (!doc) return Refusal(std::string(invalid));
  if (!doc->is_object()) return Refusal(say(english, "Config must be an object", "配置必须为对象"));
  auto selected = check_rule_set_cache(*doc, sets, english);
  if (!selected) return Refusal(std::move(selected.error()));
  return std::pair{std::move(*doc), std::move(*selected)};
}

}  // namespace

std::string rule_set_tag(std::string_view id) { return "velmoran-ruleset-" + std::string(id); }

std::expected<std::vector<const RuleSet*>, std::string> check_rule_set_cache(const nlohmann::json& document,
                                                                            std::span<const RuleSet> sets,
                                                                            bool english) {
  const auto policies = collect_policy_names(document);
  std::vector<const RuleSet*> selected;
  for (const auto& set : sets) {
    if (!set.enabled) continue;
    if (std::find(policies.begin(), policies.end(), set.target) == policies.end()) continue;
    const bool repeated = std::any_of(selected.begin(), selected.end(), [&](const RuleSet* s) { return s->id == set.id; });
    if (!is_valid_id(set.id) || repeated)
      return Refusal(say(english, "Invalid or duplicate rule-set ID", "规则集标识无效或重复"));
    if (set.payload.empty()) return Refusal(say(english, "Enabled rule set has no cached entries", "启用的规则集没有缓存"));
    for (const auto& entry : set.payload) {
      if (auto c = convert_classical_rule(set.behavior, entry, english); !c) return Refusal(std::move(c.error()));
    }
    selected.push_back(&set);
  }
  return selected;
}

std::expected<std::string, std::string> inject_rule_sets_clash(std::string_view config, std::span<const RuleSet> sets,
                                                               bool english) {
  if (sets.empty()) return std::string(config);
  auto read = read_and_select(config, sets, english, read_config_tree,
                              english ? "Invalid config YAML" : "配置 YAML 无效");
  if (!read) return Refusal(std::move(read.error()));
  auto& [doc, selected] = *read;
  if (selected.empty()) return std::string(config);

  if (auto it = doc.find("rule-providers"); it != doc.end() && !it->is_object())
    return Refusal(say(english, "rule-providers must be an object", "rule-providers 必须为对象"));
  nlohmann::json added = nlohmann::json::array();
  for (const RuleSet* set : selected) {
    const std::string name = rule_set_tag(set->id);
    nlohmann::json& providers = doc["rule-providers"];  // created on first use
    if (providers.is_null()) providers = nlohmann::json::object();
    if (providers.contains(name))
      return Refusal(say(english, "Rule-set name conflicts with a profile provider", "规则集名称与订阅 provider 冲突"));
    providers[name] = {{"type", "inline"}, {"behavior", behavior_name(set->behavior)}, {"payload", set->payload}};
    added.push_back("RULE-SET," + name + "," + set->target);
  }
  if (auto rules = doc.find("rules"); rules != doc.end()) {
    if (!rules->is_array()) return Refusal(say(english, "rules must be a list", "rules 必须为列表"));
    added.insert(added.end(), rules->begin(), rules->end());
  }
  doc["rules"] = std::move(added);
  auto text = write_config_yaml(doc);
  if (!text) return Refusal(say(english, "Failed to encode rule-set config", "规则集配置编码失败"));
  return std::move(*text);
}

std::expected<std::string, std::string> inject_rule_sets_singbox(std::string_view config,
                                                                 std::span<const RuleSet> sets, bool english) {
  if (sets.empty()) return std::string(config);
  auto read = read_and_select(config, sets, english, read_strict_json,
                              english ? "Invalid config JSON" : "配置 JSON 无效");
  if (!read) return Refusal(std::move(read.error()));
  auto& [doc, selected] = *read;
  if (selected.empty()) return std::string(config);

  if (!doc.contains("route")) doc["route"] = nlohmann::json::object();
  if (!doc["route"].is_object()) return Refusal(say(english, "route must be an object", "route 必须为对象"));
  nlohmann::json rule_sets = nlohmann::json::array();
  if (auto it = doc["route"].find("rule_set"); it != doc["route"].end()) {
    if (!it->is_array()) return Refusal(say(english, "route.rule_set must be a list", "route.rule_set 必须为列表"));
    rule_sets = *it;
  }
  nlohmann::json added = nlohmann::json::array();
  for (const RuleSet* set : selected) {
    const std::string tag = rule_set_tag(set->id);
    const bool taken = std::any_of(rule_sets.begin(), rule_sets.end(), [&](const nlohmann::json& item) {
      const auto t = item.is_object() ? item.find("tag") : item.end();
      return item.is_object() && t != item.end() && t->is_string() && *t == tag;
    });
    if (taken) return Refusal(say(english, "Rule-set name conflicts with a profile rule_set", "规则集名称与订阅 rule_set 冲突"));
    nlohmann::json headless = nlohmann::json::array();
    for (const auto& entry : set->payload) {
      auto rule = convert_classical_rule(set->behavior, entry, english);
      if (!rule) return Refusal(std::move(rule.error()));
      headless.push_back(headless_rule_json(*rule));
    }
    rule_sets.push_back({{"type", "inline"}, {"tag", tag}, {"rules", std::move(headless)}});
    const nlohmann::json match = {{"rule_set", nlohmann::json::array({tag})}};
    auto route_rule = build_singbox_route_rule(doc, match, set->target, english);
    if (!route_rule) return Refusal(std::move(route_rule.error()));
    added.push_back(std::move(*route_rule));
  }
  nlohmann::json& route = doc["route"];
  if (auto rules = route.find("rules"); rules != route.end()) {
    if (!rules->is_array()) return Refusal(say(english, "route.rules must be a list", "route.rules 必须为列表"));
    added.insert(added.end(), rules->begin(), rules->end());
  }
  route["rules"] = std::move(added);
  route["rule_set"] = std::move(rule_sets);
  return write_compact_json(doc);
}

}  // namespace velmoran::core::rules
