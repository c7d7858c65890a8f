#include "core/config_package/validation.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/writer.h"
#include "core/rule_sets/rule_set_content.h"
#include "core/rule_sets/rule_set_url.h"
#include "core/share_links/subscription.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"

namespace velmoran::core::package {
namespace {

using Check = std::expected<void, PackageError>;
using Counts = std::map<std::string_view, std::size_t>;

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxTargetBytes = 256;
constexpr std::size_t kMaxRuleSetNameChars = 80;
constexpr std::uint32_t kMinIntervalSecs = 300;
constexpr std::uint32_t kMaxIntervalSecs = 604'800;

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_record_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

bool is_policy_target(std::string_view target) {
  return !is_blank(target) && target.size() <= kMaxTargetBytes && rules::is_plain_target(target);
}

bool is_rule_set_name(std::string_view name) {
  return !is_blank(name) && text::code_point_count(name) <= kMaxRuleSetNameChars && !rules::has_control_character(name);
}

template <class Items, class Key>
Counts count_by(const Items& items, Key key) {
  Counts counts;
  for (const auto& item : items) ++counts[key(item)];
  return counts;
}

template <class Items, class Key>
bool all_distinct(const Items& items, Key key) {
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    if (!seen.insert(key(item)).second) return false;
  }
  return true;
}

// The cached entries as the rule-set document they came from: one `payload` list of strings.
bool rule_set_cache_converts(const RuleSet& set) {
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  json::write_entry(w, "payload", set.payload);
  w.end_object();
  return rules::parse_rule_set_content(w.str(), set.behavior).has_value();
}

bool process_rule_ok(const ProcessRule& rule, const Counts& ids, const Counts& processes) {
  return is_record_id(rule.id) && ids.at(rule.id) == 1 && processes.at(rule.process) == 1 &&
         rules::is_valid_label(rule.process) && is_policy_target(rule.target);
}

bool rule_set_ok(const RuleSet& set, const Counts& ids, const Counts& names, const RuleSetUrlCheck& url_ok) {
  if (!is_record_id(set.id) || !is_rule_set_name(set.name)) return false;
  if (set.interval_secs < kMinIntervalSecs || set.interval_secs > kMaxIntervalSecs) return false;
  if (ids.at(set.id) != 1 || names.at(set.name) != 1) return false;
  if (!is_policy_target(set.target) || !url_ok(set.url)) return false;
  return rule_set_cache_converts(set);
}

bool override_ok(const OverrideDef& o) {
  if (is_blank(o.id) || is_blank(o.name)) return false;
  if (!o.enabled || o.kind != OverrideKind::Merge) return true;
  auto tree = rules::read_config_tree(o.content);
  return tree && tree->is_object();
}

Check check_policies(const ConfigPayload& p, const RuleSetUrlCheck& url_ok) {
  if (p.process_rules.size() > kMaxProcessRules || p.rule_sets.size() > kMaxRuleSets)
    return std::unexpected(PackageError::Policies);
  const Counts rule_ids = count_by(p.process_rules, [](const ProcessRule& r) -> std::string_view { return r.id; });
  const Counts processes =
      count_by(p.process_rules, [](const ProcessRule& r) -> std::string_view { return r.process; });
  for (const ProcessRule& rule : p.process_rules) {
    if (!process_rule_ok(rule, rule_ids, processes)) return std::unexpected(PackageError::Policies);
  }
  const Counts set_ids = count_by(p.rule_sets, [](const RuleSet& s) -> std::string_view { return s.id; });
  const Counts set_names = count_by(p.rule_sets, [](const RuleSet& s) -> std::string_view { return s.name; });
  for (const RuleSet& set : p.rule_sets) {
    if (!rule_set_ok(set, set_ids, set_names, url_ok)) return std::unexpected(PackageError::Policies);
  }
  return {};
}

Check check_overrides(const std::vector<OverrideDef>& overrides) {
  for (const OverrideDef& o : overrides) {
    if (!override_ok(o)) return std::unexpected(PackageError::Overrides);
  }
  if (!all_distinct(overrides, [](const OverrideDef& o) -> std::string_view { return o.id; }))
    return std::unexpected(PackageError::Overrides);
  return {};
}

// A local profile has no URL; a remote one is fetched from an http or https URL.
bool profile_url_ok(const Profile& profile) {
  if (profile.kind == ProfileKind::Local) return !profile.url.has_value();
  return profile.url && is_web_url(*profile.url, true);
}

Check check_profiles(const ConfigPayload& p) {
  const Counts profile_ids = count_by(p.profiles, [](const Profile& x) -> std::string_view { return x.id; });
  const std::set<std::string_view> override_ids = [&] {
    std::set<std::string_view> ids;
    for (const OverrideDef& o : p.overrides) ids.insert(o.id);
    return ids;
  }();
  for (const Profile& profile : p.profiles) {
    if (is_blank(profile.id) || is_blank(profile.name) || profile_ids.at(profile.id) != 1 || !profile_url_ok(profile) ||
        !share_links::check_profile_content(profile.content))
      return std::unexpected(PackageError::Profiles);
    std::set<std::string_view> bound;
    for (const std::string& id : profile.override_ids) {
      if (!override_ids.contains(id) || !bound.insert(id).second) return std::unexpected(PackageError::Bindings);
    }
  }
  return {};
}

}  // namespace

bool is_web_url(std::string_view url, bool credentials_allowed) {
  auto parsed = url::Url::parse(text::trim(url));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
  if (!parsed->host_record() || parsed->hostname().empty()) return false;
  return credentials_allowed || !parsed->has_credentials();
}

// The package takes the same rule-set addresses as the rule-set editor.
bool rule_set_url_ok(std::string_view url) { return rules::validate_rule_set_url(url).has_value(); }

std::optional<std::string> override_at_fault(const std::vector<OverrideDef>& overrides) {
  for (const OverrideDef& o : overrides) {
    if (override_ok(o)) continue;
    // A missing id or name is the fault of the first one that fails; only its content can be
    // named by the override's own name.
    if (is_blank(o.id) || is_blank(o.name)) return std::nullopt;
    return o.name;
  }
  return std::nullopt;
}

Check validate_package_payload(const ConfigPayload& p, const RuleSetUrlCheck& url_ok) {
  if (p.profiles.empty() && p.overrides.empty() && p.process_rules.empty() && p.rule_sets.empty())
    return std::unexpected(PackageError::Empty);
  if (auto c = check_policies(p, url_ok); !c) return c;
  if (auto c = check_overrides(p.overrides); !c) return c;
  if (auto c = check_profiles(p); !c) return c;
  if (p.active_profile) {
    bool found = false;
    for (const Profile& profile : p.profiles) found = found || profile.id == *p.active_profile;
    if (!found) return std::unexpected(PackageError::Selection);
  }
  return {};
}

Check check_rule_targets(const ConfigPayload& p, std::string_view config_text) {
  auto tree = rules::read_config_tree(config_text);
  if (!tree) return std::unexpected(PackageError::Policies);
  const text::NameList policies = rules::collect_policy_names(*tree);
  // Groups and outbounds only: a process rule may not point at a single proxy.
  const text::NameList groups = rules::collect_rule_targets(*tree);

  for (const ProcessRule& rule : p.process_rules) {
    if (!groups.contains(rule.target)) return std::unexpected(PackageError::Policies);
  }
  for (const RuleSet& set : p.rule_sets) {
    if (set.enabled && !policies.contains(set.target)) return std::unexpected(PackageError::Policies);
  }
  return {};
}

}  // namespace velmoran::core::package
