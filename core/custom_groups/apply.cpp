/*
 * Puts the custom groups of one profile into its configuration, as Clash `proxy-groups` entries or
 * as sing-box outbounds, and adds flag emoji to Clash documents when the store asks for it. The
 * text entry point reads the configuration, passes the tree to the Clash or the native function,
 * and writes new text only when that function reports a change. Both forms go through the same
 * order: validate the groups, list the candidate nodes, refuse taken names, select members,
 * append, then count the names again in the finished tree. Selected groups are carried as pointers
 * into the store, so the store must stay unchanged during a call.
 */
#include "core/custom_groups/apply.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/custom_groups/custom_groups.h"
#include "core/custom_groups/texts.h"
#include "core/emoji/flag_emoji.h"
#include "core/text/name_list.h"
#include "core/user_rules/config_tree.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::groups {

namespace {

using Failure = std::unexpected<GroupApplyError>;

// Gives the failure whose message is shown unchanged. `std::unexpected` converts to an `expected`
// of any value type with this error, so functions with different results can return it directly.
Failure group_failure(Message message) {
  return Failure(GroupApplyError{GroupApplyError::Kind::message, std::move(message)});
}

// One group to write, with the members it keeps.
struct Written {
  // Points into the store's group list. `final_check` compares this address to tell written groups
  // from skipped ones, so a copy of the group would not be recognised.
  const Group* group;
  std::vector<std::string> members;
};

// Steps shared by both forms: the members of each group, the report, and the groups to write.
std::vector<Written> select_groups(const std::vector<const Group*>& groups, std::span<const std::string> candidates,
                                   std::vector<GroupDegradation>& report) {
  std::vector<Written> written;
  for (const Group* g : groups) {
    auto [members, missing] = select_group_members(candidates, *g);
    // A group with no members left is reported once as skipped, with its missing names, and is not
    // written. With candidates A, B and C, the list X, Y ends here, while A, Gone, C keeps A and C
    // and goes on to be reported as not skipped with Gone missing.
    if (members.empty()) {
      report.push_back({g->id, g->name, std::move(missing), true});
      continue;
    }
    if (!missing.empty()) report.push_back({g->id, g->name, std::move(missing), false});
    // The store's order is kept here, and it becomes the order of the groups in the configuration.
    written.push_back({g, std::move(members)});
  }
  return written;
}

// The keys are set in the order in which they are to appear in the written text. The three test
// settings belong to a url-test group and are left out of a select group.
yaml::Value clash_group(const Written& w) {
  yaml::Value out = yaml::Value::mapping();
  out.set("name", w.group->name);
  out.set("type", w.group->kind == GroupKind::UrlTest ? "url-test" : "select");
  yaml::Value members = yaml::Value::sequence();
  for (const auto& m : w.members) members.push_back(m);
  out.set("proxies", std::move(members));
  if (w.group->kind == GroupKind::UrlTest) {
    out.set("url", w.group->url);
    out.set("interval", w.group->interval);
    out.set("tolerance", w.group->tolerance);
  }
  return out;
}

nlohmann::json singbox_outbound(const Written& w) {
  nlohmann::json out = {{"type", w.group->kind == GroupKind::UrlTest ? "urltest" : "selector"},
                        {"tag", w.group->name},
                        {"outbounds", w.members}};
  if (w.group->kind == GroupKind::UrlTest) {
    out["url"] = w.group->url;
    // sing-box takes a duration as text with a unit, so an interval of 300 becomes "300s" here,
    // while the Clash form keeps the plain number.
    out["interval"] = fmt::format("{}s", w.group->interval);
    out["tolerance"] = w.group->tolerance;
  }
  return out;
}

// An exclusion list, compared exactly: a type that is not named here counts as a node, so a
// protocol new to sing-box needs no change.
bool is_native_candidate_type(const std::string& type) {
  static const std::unordered_set<std::string> excluded = {"dns",     "block",    "direct",
                                                           "urltest", "selector", "compatible"};
  return !excluded.contains(type);
}

// Repeated tags are no error here, unlike repeated names in the Clash list: the first one is kept
// and the order stays. Two outbounds A and one B give A, B.
std::vector<std::string> native_candidates(const nlohmann::json& outbounds) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    const auto tag = o.find("tag");
    const auto type = o.find("type");
    // Both iterators are compared with the end before they are read. An outbound without a type
    // cannot be judged, so it is no candidate even if it has a tag.
    if (tag == o.end() || !tag->is_string() || type == o.end() || !type->is_string()) continue;
    const auto& name = tag->get_ref<const std::string&>();
    if (name.empty() || is_reserved_policy_name(name) || !is_native_candidate_type(type->get_ref<const std::string&>()))
      continue;
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Each node and group name of a Clash text, outbound tag otherwise, in order.
template <class F>
void each_name(const nlohmann::json& tree, F&& f) {
  // A list that is absent or no array, and an item without a string under the key, are passed
  // over, so counting names cannot fail on an odd configuration.
  auto each_in = [&](const char* list, const char* key) {
    const auto it = tree.find(list);
    if (it == tree.end() || !it->is_array()) return;
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      if (auto v = item.find(key); v != item.end() && v->is_string()) f(v->get_ref<const std::string&>());
    }
  };
  if (!tree.is_object()) return;
  // The mere presence of `proxies`, whatever its value, selects the Clash lists; `outbounds` is
  // then not looked at.
  if (tree.contains("proxies")) {
    each_in("proxies", "name");
    each_in("proxy-groups", "name");
  } else {
    each_in("outbounds", "tag");
  }
}

// The same walk over a YAML tree. Both overloads must choose the same lists and keys, because
// `count_of` and `final_check` are written once for the two tree types.
template <class F>
void each_name(const yaml::Value& tree, F&& f) {
  auto each_in = [&](std::string_view list, std::string_view key) {
    const yaml::Value* items = rules::sequence_member(tree, list);
    if (!items) return;
    for (const auto& item : items->items()) {
      if (const std::string* name = rules::string_member(item, key)) f(*name);
    }
  };
  const yaml::Value* top = rules::as_mapping(tree);
  if (!top) return;
  if (top->contains("proxies")) {
    each_in("proxies", "name");
    each_in("proxy-groups", "name");
  } else {
    each_in("outbounds", "tag");
  }
}

// How many times each of `names` stands in the configuration.
template <class Tree>
std::vector<std::size_t> count_of(const Tree& tree, std::span<const std::string_view> names) {
  std::vector<std::size_t> out(names.size(), 0);
  std::unordered_map<std::string_view, std::size_t, text::TextHash, text::TextEqual> index;
  // `try_emplace` keeps the first index of a repeated name, so a later duplicate would stay at
  // zero. Validation has already made the names within a profile distinct.
  for (std::size_t i = 0; i < names.size(); ++i) index.try_emplace(names[i], i);
  each_name(tree, [&](const std::string& name) {
    if (const auto it = index.find(name); it != index.end()) ++out[it->second];
  });
  return out;
}

// No group name may be taken twice in the result, flags included.
template <class Tree>
[[nodiscard]] std::expected<void, GroupApplyError> final_check(const Tree& tree,
                                                               const std::vector<const Group*>& groups,
                                                               const std::vector<Written>& written) {
  // The views refer to the names in the store's groups, which outlive this check.
  std::vector<std::string_view> names;
  names.reserve(groups.size());
  for (const Group* g : groups) names.push_back(g->name);
  const auto counts = count_of(tree, names);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group* g = groups[i];
    const bool was_written =
        std::any_of(written.begin(), written.end(), [&](const Written& w) { return w.group == g; });
    // A written group accounts for one occurrence of its name, a skipped one for none. A written
    // group whose name a flagged node also has gives 2 > 1, and a skipped group with such a name
    // gives 1 > 0; both are refused.
    if (counts[i] > (was_written ? 1u : 0u)) return group_failure(texts::conflicts_after_flags(g->name));
  }
  return {};
}

[[nodiscard]] std::expected<std::vector<Written>, GroupApplyError> apply_clash(yaml::Value& doc,
                                                                               const std::vector<const Group*>& groups,
                                                                               std::vector<GroupDegradation>& report) {
  auto candidates = list_clash_inline_proxies(doc);
  if (!candidates) return group_failure(std::move(candidates.error()));
  // Every name is checked before anything is written, also the names of groups that are skipped.
  for (const Group* g : groups) {
    if (auto free = check_group_name_conflicts(doc, g->name); !free) return group_failure(std::move(free.error()));
  }
  auto written = select_groups(groups, *candidates, report);
  // Returning before the document is touched means that a profile whose groups were all skipped
  // does not gain an empty `proxy-groups` key.
  if (written.empty()) return written;
  yaml::Value& top = doc.untagged();
  yaml::Value* target = top.find("proxy-groups");
  if (!target) target = &top.set("proxy-groups", yaml::Value::sequence());
  // A key that is present without a value, as in `proxy-groups:`, is found above and so not
  // created, and it is refused here instead of being replaced.
  if (!target->untagged().is_sequence()) return group_failure(texts::invalid_source_groups());
  for (const auto& w : written) target->untagged().push_back(clash_group(w));
  return written;
}

[[nodiscard]] std::expected<std::vector<Written>, GroupApplyError> apply_native(nlohmann::json& tree,
                                                                                const std::vector<const Group*>& groups,
                                                                                std::vector<GroupDegradation>& report) {
  // The order of the tests matters: `operator[]` on a non-const JSON object inserts a missing key
  // and throws on a value such as an array, so the object and key tests must come first. `route`
  // may be absent, but must be an object when present.
  const bool usable = tree.is_object() && tree.contains("outbounds") && tree["outbounds"].is_array() &&
                      (!tree.contains("route") || tree["route"].is_object());
  if (!usable) return group_failure(texts::native_without_outbounds());
  const nlohmann::json& outbounds = tree["outbounds"];
  const auto candidates = native_candidates(outbounds);
  // Collects the string tags of non-candidates too, such as a `urltest` outbound, because a new
  // group may not share a tag with them either. The set holds views into the tree and is last used
  // before the tree is changed.
  std::unordered_set<std::string_view> tags;
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    if (const auto tag = o.find("tag"); tag != o.end() && tag->is_string())
      tags.insert(tag->get_ref<const std::string&>());
  }
  for (const Group* g : groups) {
    if (tags.contains(g->name)) return group_failure(texts::conflicts_with_native_outbound(g->name));
  }
  auto written = select_groups(groups, candidates, report);
  if (written.empty()) return written;
  nlohmann::json& target = tree["outbounds"];
  for (const auto& w : written) target.push_back(singbox_outbound(w));
  return written;
}

// The pointers follow the store's order and stay valid as long as its group list is not changed.
std::vector<const Group*> groups_of(const StoreSchema& store, std::string_view profile_id) {
  std::vector<const Group*> groups;
  for (const auto& g : store.custom_groups) {
    if (g.profile_id == profile_id) groups.push_back(&g);
  }
  return groups;
}

// Only the groups of the profile being rendered are checked: a broken group of another profile
// does not stop this render.
[[nodiscard]] Result<> validate_profile_groups(const std::vector<const Group*>& groups) {
  std::vector<Group> copy;
  copy.reserve(groups.size());
  // The validator takes one contiguous run of groups, so they are copied for it. Callers go on
  // with the original pointers, and the limit on the number of groups counts this profile's groups
  // alone.
  for (const Group* g : groups) copy.push_back(*g);
  return validate_custom_groups(copy);
}

}  // namespace

// Works on the caller's document in place. An error from the flag step or the final check comes
// after groups may have been appended, so the document must not be used once this has failed.
[[nodiscard]] std::expected<ClashGroups, GroupApplyError> apply_custom_groups_clash(yaml::Value& doc,
                                                                                    std::string_view profile_id,
                                                                                    const StoreSchema& store) {
  const auto groups = groups_of(store, profile_id);
  ClashGroups out;
  std::vector<Written> written;
  if (!groups.empty()) {
    if (auto valid = validate_profile_groups(groups); !valid) return group_failure(std::move(valid.error()));
    auto applied = apply_clash(doc, groups, out.report);
    if (!applied) return Failure(std::move(applied.error()));
    written = std::move(*applied);
  }
  if (store.engine.flag_emoji) {
    // A node keeps its name where the flagged one is taken by another node or a subscription group;
    // the custom groups do not hold it back: the user named them, and a name of theirs that a node
    // takes stops the render here, with the message that asks for a new name.
    std::vector<std::string> custom_names;
    // Only written groups are listed, as they now stand in the document. The name of a skipped
    // group is left to `final_check`.
    for (const auto& w : written) custom_names.push_back(w.group->name);
    // Runs after the groups are appended so that their member lists follow the renamed nodes: a
    // member HK 1 becomes 🇭🇰|HK 1 in the group as well.
    const auto met = emoji::enrich_flag_emoji(doc, custom_names);
    // The first conflicting name in byte order is the one named.
    if (!met.empty()) return group_failure(texts::conflicts_after_flags(std::string(*std::ranges::min_element(met))));
  }
  if (!groups.empty()) {
    if (auto ok = final_check(doc, groups, written); !ok) return Failure(std::move(ok.error()));
  }
  // With flags on, the document counts as changed even if no name gained a flag, so its text is
  // written anew.
  out.changed = !written.empty() || store.engine.flag_emoji;
  return out;
}

[[nodiscard]] std::expected<NativeGroups, GroupApplyError> apply_custom_groups_native(const yaml::Value& doc,
                                                                                      std::string_view profile_id,
                                                                                      const StoreSchema& store) {
  const auto groups = groups_of(store, profile_id);
  NativeGroups out;
  if (groups.empty()) return out;
  if (auto valid = validate_profile_groups(groups); !valid) return group_failure(std::move(valid.error()));
  // The groups are written to this JSON copy, so `doc` stays as it was on success and on failure.
  auto tree = yaml::to_json(doc, yaml::TagMode::look_through);
  if (!tree) return group_failure(texts::invalid_source_configuration());
  auto written = apply_native(*tree, groups, out.report);
  if (!written) return Failure(std::move(written.error()));
  if (auto ok = final_check(*tree, groups, *written); !ok) return Failure(std::move(ok.error()));
  // When the groups were all skipped the pointer stays null, which tells the caller to keep its
  // own text; the report is still returned.
  if (!written->empty()) out.rewritten = std::make_shared<nlohmann::json>(std::move(*tree));
  return out;
}

[[nodiscard]] std::expected<AppliedGroups, GroupApplyError> apply_custom_groups(std::string_view config,
                                                                                std::string_view profile_id,
                                                                                const StoreSchema& store, bool native) {
  const auto groups = groups_of(store, profile_id);
  const bool has_groups = !groups.empty();
  // With nothing to add, the text is returned unread, even if it is not valid YAML. Native text
  // has no flag step, so without groups it takes this path whatever the flag setting is.
  if (!has_groups && (native || !store.engine.flag_emoji)) return AppliedGroups{std::string(config), {}};
  if (has_groups) {
    // Checked before the text is read, so an invalid group is reported ahead of an unreadable
    // configuration. The functions below validate again because they can also be called directly
    // with a document.
    if (auto valid = validate_profile_groups(groups); !valid) return group_failure(std::move(valid.error()));
  }
  auto doc = yaml::read(config);
  if (!doc) {
    // With groups, unreadable text gives the custom-group message. Without them the text was read
    // for the flags alone, and the reader's own words are passed on.
    if (has_groups) return group_failure(texts::invalid_source_configuration());
    return Failure(GroupApplyError{GroupApplyError::Kind::invalid_yaml, Message::verbatim(doc.error().text())});
  }
  AppliedGroups out;
  if (native) {
    auto applied = apply_custom_groups_native(*doc, profile_id, store);
    if (!applied) return Failure(std::move(applied.error()));
    out.report = std::move(applied->report);
    // A null `rewritten` gives back the input bytes, so formatting is lost only when a group was
    // really added.
    out.text = applied->rewritten ? rules::write_compact_json(*applied->rewritten) : std::string(config);
    return out;
  }
  auto applied = apply_custom_groups_clash(*doc, profile_id, store);
  if (!applied) return Failure(std::move(applied.error()));
  out.report = std::move(applied->report);
  if (!applied->changed) {
    out.text = std::string(config);
    return out;
  }
  auto text = yaml::write(*doc);
  if (!text) {
    // The group message is used when groups are the sole reason for writing. Once flags are on,
    // the writer's own words are returned as an invalid-YAML failure.
    if (has_groups && !store.engine.flag_emoji) return group_failure(texts::group_serialization_failed());
    return Failure(GroupApplyError{GroupApplyError::Kind::invalid_yaml, Message::verbatim(text.error().text())});
  }
  out.text = std::move(*text);
  return out;
}

}  // namespace velmoran::core::groups
