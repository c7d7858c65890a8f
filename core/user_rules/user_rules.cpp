/*
 * Checks the user's routing rules and puts the usable ones ahead of a configuration's own.
 * inject_user_rules parses the text, hands the tree to the Clash or sing-box injector and writes
 * it back. Both injectors first look up which wanted targets exist, then turn the rules that pass
 * usable() into new entries, and only then look at the existing `rules`, whose items move behind
 * the new ones. The sing-box path may also add a DIRECT outbound to the tree while it builds a
 * rule.
 */
#include "core/user_rules/user_rules.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/ip_text.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/texts.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"
#include "core/text/ascii.h"

namespace velmoran::core::rules {

namespace {

using Refusal = std::unexpected<std::string>;

[[nodiscard]] std::expected<std::string, std::string> validate_cidr(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return Refusal("CIDR requires a prefix");
  const auto address = parse_ip_strict(value.substr(0, slash));
  if (!address) return Refusal("Invalid IP address");
  const unsigned max = std::holds_alternative<Ipv4Bytes>(*address) ? 32 : 128;
  const auto prefix = parse_prefix(value.substr(slash + 1), max);
  if (!prefix) return Refusal("Invalid CIDR prefix");
  return format_ip(mask_address(*address, *prefix)) + "/" + std::to_string(*prefix);
}

// One label of a host name: 1 to 63 letters, digits or hyphens, with no hyphen at either end. Only
// ASCII passes, so it must see the punycode form of an international name.
bool is_ldh_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

[[nodiscard]] std::expected<std::string, std::string> validate_domain(std::string_view value) {
  if (value.empty() || value.size() > 253) return Refusal("Invalid domain");
  // Wildcards, ports and paths are turned away before the host parser sees them. The comma matters
  // as well: it separates the fields of a Clash rule line.
  if (text::has_white_space(value) || value.find_first_of("*,/:\\") != std::string_view::npos)
    return Refusal("Invalid domain");
  // Drops a single root dot, so "example.com." and "example.com" are stored alike.
  if (value.back() == '.') value.remove_suffix(1);
  // The host parser decodes percent escapes and converts to punycode, so the checks below must run
  // on its result. It also reads a bare number such as "3232235777" as an IPv4 address, which is
  // why the kind is tested afterwards.
  const auto host = url::parse_host(value, true);
  if (!host) return Refusal("Invalid domain");
  if (host->kind == url::HostKind::ipv4) return Refusal("Use IP-CIDR for IP addresses");
  if (host->kind != url::HostKind::domain) return Refusal("Invalid domain");
  const std::string name = text::ascii_lower(host->text);
  // Punycode can be longer than the text typed in, so the length is checked again on the converted
  // name.
  if (name.size() > 253) return Refusal("Invalid domain label");
  // Walks the labels from dot to dot. For "a..b" the second round starts at 2 and finds a dot at
  // 2, which gives an empty label and a refusal.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!is_ldh_label(std::string_view(name).substr(start, dot == std::string::npos ? name.npos : dot - start)))
      return Refusal("Invalid domain label");
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

// The Clash rule line of a kept rule.
std::string clash_rule_line(const UserRule& rule, const std::string& value) {
  switch (rule.kind) {
    case UserRuleKind::Domain: return "DOMAIN," + value + "," + rule.target;
    case UserRuleKind::DomainSuffix: return "DOMAIN-SUFFIX," + value + "," + rule.target;
    case UserRuleKind::IpCidr: break;
  }
  // The value is already canonical, and IPv6 text contains a colon while IPv4 text does not, so
  // this picks the keyword without parsing again. `no-resolve` keeps Clash from resolving a domain
  // just to test it against this range.
  const char* keyword = value.find(':') != std::string::npos ? "IP-CIDR6" : "IP-CIDR";
  return std::string(keyword) + "," + value + "," + rule.target + ",no-resolve";
}

yaml::Value one_element(yaml::Value v) {
  yaml::Value list = yaml::Value::sequence();
  list.push_back(std::move(v));
  return list;
}

yaml::Value singbox_match(const UserRule& rule, const std::string& value) {
  yaml::Value match = yaml::Value::mapping();
  // A suffix rule needs two fields: ".google.com" covers the subdomains only, so the bare name is
  // listed under `domain` as well.
  switch (rule.kind) {
    case UserRuleKind::Domain: match.set("domain", one_element(value)); return match;
    case UserRuleKind::DomainSuffix:
      match.set("domain", one_element(value));
      match.set("domain_suffix", one_element("." + value));
      return match;
    case UserRuleKind::IpCidr: break;
  }
  match.set("ip_cidr", one_element(value));
  return match;
}

// {"clash_mode": mode, "invert": true}: the rule is off while the engine runs in that mode.
yaml::Value off_in_mode(std::string_view mode) {
  yaml::Value condition = yaml::Value::mapping();
  condition.set("clash_mode", mode);
  condition.set("invert", true);
  return condition;
}

// Only the tag counts, not the type: a block outbound tagged "DIRECT" also satisfies a DIRECT
// rule. A tag that is not text is no match.
bool is_direct_outbound(const yaml::Value& outbound) {
  const yaml::Value* tag = outbound.find("tag");
  const std::string* text = tag ? tag->as_string() : nullptr;
  return text && *text == "DIRECT";
}

// An enabled rule whose value is valid and whose target is a policy of the configuration.
bool usable(const UserRule& rule, const text::NameList& targets) {
  if (!rule.enabled || !validate_user_rule_value(rule.kind, rule.value)) return false;
  // Existing is not enough: a group name comes from the profile and may hold a comma, which would
  // shift the fields of a Clash line.
  return targets.contains(rule.target) && is_plain_target(rule.target);
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> validate_user_rule_value(UserRuleKind kind,
                                                                               std::string_view value) {
  // Surrounding white space is trimmed here, so the two validators treat any that remains as an
  // error.
  value = text::trim(value);
  if (kind == UserRuleKind::IpCidr) return validate_cidr(value);
  return validate_domain(value);
}

// The order of the pairs sets the order of the names: groups first, then outbounds. `proxies` is
// left out, so a Clash node is no target.
text::NameList collect_rule_targets(const nlohmann::json& tree) {
  return collect_names(tree, {{"proxy-groups", "name"}, {"outbounds", "tag"}});
}

// May change `tree` even though it returns the rule: a DIRECT target can append an outbound. It
// does not check that the target exists; the injectors do that through usable().
[[nodiscard]] Result<yaml::Value> build_singbox_route_rule(yaml::Value& tree, const yaml::Value& match,
                                                           std::string_view target) {
  if (target.empty() || !is_plain_target(target)) return std::unexpected(texts::invalid_rule_target());
  yaml::Value conditions = yaml::Value::sequence();
  conditions.push_back(match);
  conditions.push_back(off_in_mode("direct"));
  conditions.push_back(off_in_mode("global"));
  yaml::Value rule = yaml::Value::mapping();
  rule.set("type", "logical");
  rule.set("mode", "and");
  rule.set("rules", std::move(conditions));
  // REJECT is an action of the rule itself, while any other target names an outbound.
  if (target == "REJECT")
    rule.set("action", "reject");
  else
    rule.set("outbound", target);
  // The target is only a tag, so the outbound it names has to be in the tree. The search before
  // appending keeps ten DIRECT rules from adding ten outbounds.
  if (target == "DIRECT") {
    yaml::Value* outbounds = tree.find("outbounds");
    if (!outbounds) return std::unexpected(texts::missing_outbounds());
    if (!outbounds->is_sequence()) return std::unexpected(texts::outbounds_not_a_list());
    if (std::none_of(outbounds->items().begin(), outbounds->items().end(), is_direct_outbound)) {
      yaml::Value direct = yaml::Value::mapping();
      direct.set("type", "direct");
      direct.set("tag", "DIRECT");
      outbounds->push_back(std::move(direct));
    }
  }
  return rule;
}

text::NameList collect_rule_targets(const yaml::Value& tree) {
  return collect_names(tree, {{"proxy-groups", "name"}, {"outbounds", "tag"}});
}

[[nodiscard]] Result<bool> inject_user_rules_clash(yaml::Value& doc, std::span<const UserRule> rules) {
  if (rules.empty()) return false;
  // These are views into `rules`, not copies. They let find_names look for just the targets in use
  // instead of collecting all names of a large profile.
  std::vector<std::string_view> wanted;
  wanted.reserve(rules.size());
  for (const auto& rule : rules) wanted.push_back(rule.target);
  const auto targets = find_names(doc, {{"proxy-groups", "name"}, {"outbounds", "tag"}}, wanted);
  yaml::Value added = yaml::Value::sequence();
  for (const auto& rule : rules) {
    if (!usable(rule, targets)) continue;
    // Dereferencing is fine because usable() has just validated the same kind and value.
    added.push_back(clash_rule_line(rule, *validate_user_rule_value(rule.kind, rule.value)));
  }
  // Nothing to put in front: the profile's own rules are none of this step's business, whatever
  // they hold (a `rules:` without a value, say).
  if (added.items().empty()) return false;
  // A list or an empty document is no mapping and is refused, but only once there is a rule to
  // add.
  yaml::Value* top = as_mapping(doc);
  if (!top) return std::unexpected(Message::verbatim("Invalid rules container"));
  if (yaml::Value* old = top->find("rules")) {
    if (!old->untagged().is_sequence()) return std::unexpected(texts::rules_not_a_list());
    // The profile's rules move behind the new ones (a large profile has tens of thousands).
    for (auto& item : old->untagged().items()) added.push_back(std::move(item));
  }
  // The old items were moved out above, so the list under `rules` must be replaced at this point;
  // an existing key keeps its place.
  top->set("rules", std::move(added));
  return true;
}

[[nodiscard]] Result<bool> inject_user_rules_singbox(yaml::Value& tree, std::span<const UserRule> rules) {
  if (rules.empty()) return false;
  std::vector<std::string_view> wanted;
  wanted.reserve(rules.size());
  for (const auto& rule : rules) wanted.push_back(rule.target);
  const auto targets = find_names(tree, {{"proxy-groups", "name"}, {"outbounds", "tag"}}, wanted);
  yaml::Value added = yaml::Value::sequence();
  for (const auto& rule : rules) {
    if (!usable(rule, targets)) continue;
    // This can add the DIRECT outbound before the container checks below run, so a refusal may
    // leave `tree` already changed. inject_user_rules discards its tree in that case.
    auto route_rule = build_singbox_route_rule(
        tree, singbox_match(rule, *validate_user_rule_value(rule.kind, rule.value)), rule.target);
    if (!route_rule) return std::unexpected(std::move(route_rule.error()));
    added.push_back(std::move(*route_rule));
  }
  if (added.size() == 0) return false;
  // An empty configuration becomes a mapping here. That is reached with REJECT rules, since a
  // DIRECT rule has already been refused for lack of `outbounds`.
  if (tree.is_null()) tree = yaml::Value::mapping();
  if (!tree.is_mapping()) return std::unexpected(Message::verbatim("Invalid route"));
  yaml::Value* container = tree.find("route");
  // `set` hands back the stored value, so `container` points into the tree and not at a temporary.
  if (!container) container = &tree.set("route", yaml::Value::mapping());
  if (!container->is_mapping()) return std::unexpected(Message::verbatim("Invalid rules container"));
  if (yaml::Value* old = container->find("rules")) {
    if (!old->is_sequence()) return std::unexpected(texts::rules_not_a_list());
    // The profile's rules move behind the new ones (a large profile has tens of thousands).
    auto& moved = old->items();
    added.items().insert(added.items().end(), std::make_move_iterator(moved.begin()),
                         std::make_move_iterator(moved.end()));
  }
  container->set("rules", std::move(added));
  return true;
}

[[nodiscard]] Result<std::string> inject_user_rules(std::string_view config, std::span<const UserRule> rules,
                                                    bool singbox) {
  if (rules.empty()) return std::string(config);
  if (singbox) {
    // The configuration goes from JSON tree to YAML value, so both engines share one tree type,
    // and leaves as compact JSON.
    auto tree = read_config_tree(config);
    if (!tree) return std::unexpected(Message::verbatim("Invalid configuration"));
    auto doc = yaml::from_json(*tree);
    if (!doc) return std::unexpected(Message::verbatim("Invalid configuration"));
    if (auto done = inject_user_rules_singbox(*doc, rules); !done) return std::unexpected(std::move(done.error()));
    return write_compact_json(*doc);
  }
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(Message::verbatim("Invalid configuration"));
  if (auto done = inject_user_rules_clash(*doc, rules); !done) return std::unexpected(std::move(done.error()));
  auto text = yaml::write(*doc);
  if (!text) return std::unexpected(Message::verbatim("Serialize failed"));
  return std::move(*text);
}

}  // namespace velmoran::core::rules
