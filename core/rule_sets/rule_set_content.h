#pragma once
// What a rule set may contain. Every entry must mean the same on both engines: for mihomo the
// entries go unchanged into an inline rule provider, for sing-box each becomes one headless rule,
// so an entry is refused whenever that conversion fails.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/model/routing.h"
#include "core/yaml/value.h"

namespace velmoran::core::rules {

inline constexpr std::size_t kRuleSetMaxBytes = 2'097'152;
inline constexpr std::size_t kRuleSetMaxEntries = 50'000;

// The sing-box form of one entry: one key with a one-element array. Ports are numbers, every
// other value a string.
struct HeadlessRule {
  std::string key;  // domain, domain_suffix, domain_regex, domain_keyword, ip_cidr, source_ip_cidr,
                    // port, source_port, process_name or network
  std::string value;
  std::optional<std::uint16_t> port;  // set for port and source_port
  bool operator==(const HeadlessRule&) const = default;
};

nlohmann::json headless_rule_json(const HeadlessRule& rule);
yaml::Value headless_rule_value(const HeadlessRule& rule);

// The entry list of a rule-set text (YAML with a `payload` list, or one entry per line), trimmed,
// without repeats, in order of first appearance; or the refusal's message.
[[nodiscard]] Result<std::vector<std::string>> parse_rule_set_content(std::string_view text, RuleSetBehavior behavior);

// One entry read under the behavior (all three behaviors, despite the name).
[[nodiscard]] Result<HeadlessRule> convert_classical_rule(RuleSetBehavior behavior, std::string_view entry);

// 1..253 bytes; labels of 1..63 ASCII letters, digits, "-" and "_", not starting or ending in "-".
bool is_valid_rule_domain(std::string_view text);
// A strict IPv4 or IPv6 address, "/", and a prefix ("+" allowed) within the family's width.
bool is_valid_rule_cidr(std::string_view text);
// "^" + the labels, "*" as "[^.]+", joined by "\." + "$".
std::string wildcard_to_regex(std::string_view entry);

}  // namespace velmoran::core::rules
