#pragma once
// The user's own routing rules: value checks, the policies a rule may target, and the injection
// of the enabled rules ahead of a configuration's rules for either engine. Pure functions.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/model/routing.h"
#include "core/text/name_list.h"
#include "core/yaml/value.h"

namespace velmoran::core::rules {

// The normalized value that is stored and injected, or an English error text: IP ranges with
// their host bits cleared in canonical text, domains in lower-case ASCII (punycode for
// internationalized names).
[[nodiscard]] std::expected<std::string, std::string> validate_user_rule_value(UserRuleKind kind,
                                                                               std::string_view value);

// "DIRECT", "REJECT", then the `name` of every mapping in `proxy-groups`, then the `tag` of every
// mapping in `outbounds`, each once. Proxies are not policies for user rules.
text::NameList collect_rule_targets(const nlohmann::json& tree);
text::NameList collect_rule_targets(const yaml::Value& tree);

// Puts the enabled user rules whose value and target are usable ahead of the configuration's
// rules. An empty list gives the text back unchanged. `singbox` selects the sing-box form.
// The refusals are English only, except those of the route-rule builder.
[[nodiscard]] Result<std::string> inject_user_rules(std::string_view config, std::span<const UserRule> rules,
                                                    bool singbox);
// The same on a configuration already read: the Clash form keeps the document's key order.
// Answers whether the tree changed: a list without a usable rule leaves it alone and refuses
// nothing, whatever the configuration's own rules hold.
[[nodiscard]] Result<bool> inject_user_rules_clash(yaml::Value& doc, std::span<const UserRule> rules);
[[nodiscard]] Result<bool> inject_user_rules_singbox(yaml::Value& doc, std::span<const UserRule> rules);

// The sing-box route rule for a match object and a target: a logical "and" of the match and two
// inverted mode conditions (off in direct and global mode), with `action` "reject" for "REJECT"
// and `outbound` for any other target. A "DIRECT" target makes sure the tree has an outbound
// tagged "DIRECT" (appended once when missing).
[[nodiscard]] Result<yaml::Value> build_singbox_route_rule(yaml::Value& tree, const yaml::Value& match,
                                                           std::string_view target);

}  // namespace velmoran::core::rules
