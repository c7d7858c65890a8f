/*
 * Holds the rules for custom groups: which names and settings are valid, which nodes may be
 * members, and how a group's filter or explicit list becomes a member list. Candidates are listed
 * first, then a filter or list is applied to them, and `resolve_group_members` adds the name check
 * and turns an unusable result into an error. Several checks exist once for a JSON tree and once
 * for a YAML tree, and the two must keep the same rules. Nothing here changes the configuration or
 * the groups it is given.
 */
#include "core/custom_groups/custom_groups.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/custom_groups/texts.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"

namespace velmoran::core::groups {

namespace {

using Refusal = std::unexpected<Message>;

// Exact, lower-case comparison. The candidate lists and `unsupported_member_names` share this
// test, so a proxy left out of the candidates for its type is later called unsupported and not
// missing.
bool is_special_type(std::string_view type) {
  return type == "dns" || type == "compatible" || type == "direct" || type == "reject";
}

// Null stands for a value that is no object, a key that is absent and a member that is no string.
// The pointer refers into the tree and lasts only as long as that member does.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An object of the array under `list` whose string `name` is the name.
bool array_has_name(const nlohmann::json& tree, const char* list, std::string_view name) {
  if (!tree.is_object()) return false;
  const auto it = tree.find(list);
  if (it == tree.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const nlohmann::json& item) {
    const std::string* n = string_member(item, "name");
    return n && *n == name;
  });
}

bool is_valid_group_name(std::string_view name) {
  // Comparing the sizes before and after trimming rejects outer spaces instead of removing them
  // silently. The limit of 80 is in code points, not bytes: 🇯🇵|JP 1 counts as 7 although it takes
  // 13 bytes.
  return !name.empty() && text::trim(name).size() == name.size() && text::code_point_count(name) <= 80 &&
         rules::is_plain_target(name) && !is_reserved_policy_name(name);
}

[[nodiscard]] Result<> validate_url_test(const Group& g) {
  const auto url = url::Url::parse(g.url);
  // Text that does not parse as a URL gets its own message; a URL that parses but breaks a rule
  // below shares one message with the number ranges.
  if (!url) return Refusal(texts::invalid_test_url());
  const bool web = url->scheme() == "http" || url->scheme() == "https";
  const bool host = url->host_record().has_value() && !url->host_record()->text.empty();
  // The bounds are inclusive, so intervals from 30 to 86400 pass and 29 fails. The length is
  // counted in bytes of the text as stored, and tolerance has a lower bound only.
  if (!web || !host || url->has_credentials() || url->fragment().has_value() || g.url.size() > 2048 ||
      g.interval < 30 || g.interval > 86400 || g.tolerance < 1)
    return Refusal(texts::url_test_out_of_range());
  return {};
}

// The names a missing entry may not take without making its group unsupported rather than merely
// out of date, besides the group's own and the reserved ones: the subscription's groups and its
// proxies of a special type. Gathered once for all the missing entries of a group.
std::unordered_set<std::string_view> unsupported_member_names(const nlohmann::json& tree) {
  // The views refer to strings inside the tree, so the set must not outlive it.
  std::unordered_set<std::string_view> out;
  if (!tree.is_object()) return out;
  if (const auto groups = tree.find("proxy-groups"); groups != tree.end() && groups->is_array()) {
    for (const auto& item : *groups)
      if (const std::string* n = string_member(item, "name")) out.insert(*n);
  }
  if (const auto proxies = tree.find("proxies"); proxies != tree.end() && proxies->is_array()) {
    for (const auto& p : *proxies) {
      const std::string* n = string_member(p, "name");
      const std::string* type = string_member(p, "type");
      // An ordinary proxy is not added: it would be a candidate, so an entry with its name is not
      // missing in the first place.
      if (n && type && is_special_type(*type)) out.insert(*n);
    }
  }
  return out;
}

// The YAML counterpart of `array_has_name`: an absent list contains no name, and items without a
// string name are passed over.
bool sequence_has_name(const yaml::Value& tree, std::string_view list, std::string_view name) {
  const yaml::Value* items = rules::sequence_member(tree, list);
  if (!items) return false;
  return std::any_of(items->items().begin(), items->items().end(), [&](const yaml::Value& item) {
    const std::string* n = rules::string_member(item, "name");
    return n && *n == name;
  });
}

}  // namespace

// The comparison is case-sensitive, so "direct" is not reserved by this test.
bool is_reserved_policy_name(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "GLOBAL" || name == "COMPATIBLE";
}

[[nodiscard]] Result<std::vector<std::string>> list_clash_inline_proxies(const nlohmann::json& tree) {
  const auto proxies = tree.is_object() ? tree.find("proxies") : tree.end();
  // The object test is repeated first because the iterator above is a placeholder when the tree is
  // no object; it must not be read in that case.
  if (!tree.is_object() || proxies == tree.end() || !proxies->is_array()) return Refusal(texts::clash_inline_only());
  std::vector<std::string> out;
  out.reserve(proxies->size());
  std::pmr::monotonic_buffer_resource arena;  // the set only grows, and goes at once
  // The arena is declared before the set, so it is destroyed after it; the set's memory comes from
  // the arena and must not go first.
  std::pmr::unordered_set<std::string_view> seen(&arena);
  seen.reserve(proxies->size());
  for (const auto& node : *proxies) {
    const std::string* name = string_member(node, "name");
    if (!name) return Refusal(texts::node_without_name());
    // Runs before the skips below, so a repeated name refuses the list even when both nodes are
    // reserved or of a special type.
    if (name->empty() || !seen.insert(*name).second) return Refusal(texts::duplicate_node_names());
    if (is_reserved_policy_name(*name)) continue;
    if (const std::string* type = string_member(node, "type"); type && is_special_type(*type)) continue;
    out.push_back(*name);
  }
  return out;
}

// The YAML form, which the Clash apply step uses, while `resolve_group_members` uses the JSON one.
// A rule changed in one alone would let the two disagree about which nodes a group may hold.
[[nodiscard]] Result<std::vector<std::string>> list_clash_inline_proxies(const yaml::Value& tree) {
  const yaml::Value* proxies = rules::sequence_member(tree, "proxies");
  if (!proxies) return Refusal(texts::clash_inline_only());
  std::vector<std::string> out;
  out.reserve(proxies->items().size());
  std::pmr::monotonic_buffer_resource arena;  // the set only grows, and goes at once
  std::pmr::unordered_set<std::string_view> seen(&arena);
  seen.reserve(proxies->items().size());
  for (const auto& node : proxies->items()) {
    const std::string* name = rules::string_member(node, "name");
    if (!name) return Refusal(texts::node_without_name());
    if (name->empty() || !seen.insert(*name).second) return Refusal(texts::duplicate_node_names());
    if (is_reserved_policy_name(*name)) continue;
    if (const std::string* type = rules::string_member(node, "type"); type && is_special_type(*type)) continue;
    out.push_back(*name);
  }
  return out;
}

// `proxies` takes precedence: a document with both keys is not native. An empty `outbounds`
// sequence is enough for a yes.
bool is_native_singbox(const yaml::Value& doc) {
  const yaml::Value* top = rules::as_mapping(doc);
  return top && !top->contains("proxies") && rules::sequence_member(*top, "outbounds") != nullptr;
}

// The same decision from raw text. Text that cannot be read gives false, just like a Clash
// configuration, so false does not mean that the text is valid Clash.
bool detect_config_format(std::string_view text) {
  const auto tree = rules::read_config_tree(text);
  if (!tree || !tree->is_object() || tree->contains("proxies")) return false;
  const auto outbounds = tree->find("outbounds");
  return outbounds != tree->end() && outbounds->is_array();
}

[[nodiscard]] Result<> validate_custom_groups(std::span<const Group> groups) {
  if (groups.size() > 32) return Refusal(texts::too_many_groups());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    // Each group is compared with those before it. Ids must be unique across the whole span, names
    // only within one profile, so two profiles may both have a group G. The cap of 32 groups keeps
    // these repeated scans short.
    const auto earlier = groups.first(i);
    const bool id_taken = std::any_of(earlier.begin(), earlier.end(), [&](const Group& e) { return e.id == g.id; });
    const bool name_taken = std::any_of(earlier.begin(), earlier.end(), [&](const Group& e) {
      return e.profile_id == g.profile_id && e.name == g.name;
    });
    if (g.id.empty() || g.id.size() > 128 || id_taken || g.profile_id.empty() || !is_valid_group_name(g.name) ||
        name_taken)
      return Refusal(texts::invalid_identity());
    // Both sizes are checked whichever membership is in use, so an unused list or filter cannot be
    // oversized either. The filter length is in bytes.
    if (g.members.size() > 4096 || g.filter.size() > 256) return Refusal(texts::selection_too_large());
    if (g.membership == GroupMembership::Explicit) {
      // The set drops repeats, so a size below that of the list means a duplicate: A, B, A gives 2
      // against 3 and is refused.
      std::unordered_set<std::string_view> distinct(g.members.begin(), g.members.end());
      if (g.members.empty() || distinct.size() != g.members.size()) return Refusal(texts::distinct_nodes_required());
    } else if (text::trim(g.filter).empty()) {
      return Refusal(texts::filter_required());
    }
    if (g.kind == GroupKind::UrlTest) {
      if (auto ok = validate_url_test(g); !ok) return ok;
    }
  }
  return {};
}

[[nodiscard]] Result<> check_group_name_conflicts(const nlohmann::json& tree, std::string_view name) {
  // Groups are looked at before nodes, so a name that both have is reported as a conflict with a
  // group.
  if (array_has_name(tree, "proxy-groups", name)) return Refusal(texts::conflicts_with_group(name));
  if (array_has_name(tree, "proxies", name)) return Refusal(texts::conflicts_with_node(name));
  return {};
}

[[nodiscard]] Result<> check_group_name_conflicts(const yaml::Value& tree, std::string_view name) {
  if (sequence_has_name(tree, "proxy-groups", name)) return Refusal(texts::conflicts_with_group(name));
  if (sequence_has_name(tree, "proxies", name)) return Refusal(texts::conflicts_with_node(name));
  return {};
}

std::vector<std::string> match_name_filter(std::span<const std::string> nodes, std::string_view filter) {
  // Both sides are lower-cased, so "b" matches B. The filter is not trimmed, so its outer spaces
  // must match too, and an empty one would match each node; `validate_custom_groups` refuses blank
  // filters beforehand.
  const std::string needle = text::to_lower(filter);
  std::vector<std::string> out;
  for (const auto& node : nodes) {
    if (text::to_lower(node).find(needle) != std::string::npos) out.push_back(node);
  }
  return out;
}

// Takes the `proxies` array itself, not the whole tree. Name and special type must be found on the
// same entry.
bool is_special_proxy_name(const nlohmann::json& proxies, std::string_view name) {
  if (!proxies.is_array()) return false;
  return std::any_of(proxies.begin(), proxies.end(), [&](const nlohmann::json& p) {
    const std::string* n = string_member(p, "name");
    const std::string* type = string_member(p, "type");
    return n && *n == name && type && is_special_type(*type);
  });
}

GroupSelection select_group_members(std::span<const std::string> candidates, const Group& group) {
  GroupSelection out;
  if (group.membership == GroupMembership::Filter) {
    // A filter names no particular nodes, so `missing` stays empty here and an empty `members` is
    // the one sign that nothing matched.
    out.members = match_name_filter(candidates, group.filter);
    return out;
  }
  const std::unordered_set<std::string_view> available(candidates.begin(), candidates.end());
  // Members keep the order of the group's own list, not that of the candidates. With A, B and C
  // available, the list C, Gone, A gives members C, A and missing Gone.
  for (const auto& entry : group.members) (available.contains(entry) ? out.members : out.missing).push_back(entry);
  return out;
}

GroupResolution resolve_group_members(const nlohmann::json& tree, const Group& group) {
  GroupResolution out;
  // If listing fails or the group's name is taken, the result has an error and no members. Later
  // errors are set beside the members and missing names already found, so a caller can still show
  // them.
  const auto candidates = list_clash_inline_proxies(tree);
  if (!candidates) {
    out.error = candidates.error();
    return out;
  }
  if (auto free = check_group_name_conflicts(tree, group.name); !free) {
    out.error = free.error();
    return out;
  }
  auto [members, missing] = select_group_members(*candidates, group);
  out.members = std::move(members);
  out.missing = std::move(missing);
  if (group.membership == GroupMembership::Filter) {
    if (out.members.empty()) out.error = texts::filter_matched_nothing(group.name);
    return out;
  }
  if (!out.missing.empty()) {
    const auto taken = unsupported_member_names(tree);
    const bool unsupported = std::any_of(out.missing.begin(), out.missing.end(), [&](const std::string& m) {
      // One such entry makes the whole group unsupported. A missing entry Sub that is a
      // subscription group gives that error, while an entry found nowhere is just counted as a
      // missing node.
      return m == group.name || is_reserved_policy_name(m) || taken.contains(m);
    });
    if (unsupported)
      out.error = texts::unsupported_members(group.name);
    else
      out.error = texts::nodes_missing(group.name, out.missing.size());
  } else if (out.members.empty()) {
    // Reached only by an explicit group whose own list is empty, since each listed entry ends up
    // in either `members` or `missing`.
    out.error = texts::no_candidates(group.name);
  }
  return out;
}

}  // namespace velmoran::core::groups
