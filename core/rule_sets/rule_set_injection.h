#pragma once
// The user's rule sets in the engine configuration: for mihomo one inline rule provider and one
// RULE-SET rule per set, for sing-box one inline `route.rule_set` entry and one route rule, all
// ahead of the rules already there. The entries come from the stored cache; nothing is fetched.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/model/routing.h"
#include "core/yaml/value.h"

namespace velmoran::core::rules {

// "velmoran-ruleset-<id>": the mihomo provider name and the sing-box rule-set tag.
std::string rule_set_tag(std::string_view id);

// The enabled sets whose target is a policy of the document, in list order, after checking their
// id and cache; or the refusal's message. Sets that are skipped are not checked.
[[nodiscard]] Result<std::vector<const RuleSet*>> check_rule_set_cache(const nlohmann::json& document,
                                                                       std::span<const RuleSet> sets);
[[nodiscard]] Result<std::vector<const RuleSet*>> check_rule_set_cache(const yaml::Value& document,
                                                                       std::span<const RuleSet> sets);

// The configuration text with the selected sets, or the refusal's message. Text that gains
// nothing comes back byte for byte; otherwise the whole document is written anew (YAML in the
// document's own key order for mihomo, compact JSON with keys in byte order for sing-box).
[[nodiscard]] Result<std::string> inject_rule_sets_clash(std::string_view config, std::span<const RuleSet> sets);
[[nodiscard]] Result<std::string> inject_rule_sets_singbox(std::string_view config, std::span<const RuleSet> sets);

// The same on a configuration already read; answers whether the tree changed.
[[nodiscard]] Result<bool> inject_rule_sets_clash(yaml::Value& doc, std::span<const RuleSet> sets);
[[nodiscard]] Result<bool> inject_rule_sets_singbox(yaml::Value& doc, std::span<const RuleSet> sets);

}  // namespace velmoran::core::rules
