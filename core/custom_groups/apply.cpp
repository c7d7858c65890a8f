#include "core/custom_groups/apply.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/custom_groups/custom_groups.h"
#include "core/custom_groups/texts.h"
#include "core/emoji/flag_emoji.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::core::groups {

namespace {

using Failure = std::unexpected<GroupApplyError>;

Failure fail(Message message) { return Failure(GroupApplyError{GroupApplyError::Kind::message, std::move(message)}); }

// One group to write, with the members it keeps.
struct Written {
  const Group* group;
  std::vector<std::string> members;
};

// Steps shared by both forms: the members of each group, the report, and the groups to write.
std::vector<Written> select_groups(const std::vector<const Group*>& groups, std::span<const std::string> candidates,
                                   std::vector<GroupDegradation>& report) {
  std::vector<Written> written;
  for (const Group* g : groups) {
    auto [members, missing] = select_group_members(candidates, *g);
    if (members.empty()) {
      report.push_back({g->id, g->name, std::move(missing), true});
      continue;
    }
    if (!missing.empty()) report.push_back({g->id, g->name, std::move(missing), false});
    written.push_back({g, std::move(members)});
  }
  return written;
}

nlohmann::json clash_group(const Written& w) {
  nlohmann::json out = {{"name", w.group->name},
                        {"type", w.group->kind == GroupKind::UrlTest ? "url-test" : "select"},
                        {"proxies", w.members}};
  if (w.group->kind == GroupKind::UrlTest) {
    out["url"] = w.group->url;
    out["interval"] = w.group->interval;
    out["tolerance"] = w.group->tolerance;
  }
  return out;
}

nlohmann::json singbox_outbound(const Written& w) {
  nlohmann::json out = {{"type", w.group->kind == GroupKind::UrlTest ? "urltest" : "selector"},
                        {"tag", w.group->name},
                        {"outbounds", w.members}};
  if (w.group->kind == GroupKind::UrlTest) {
    out["url"] = w.group->url;
    out["interval"] = fmt::format("{}s", w.group->interval);
    out["tolerance"] = w.group->tolerance;
  }
  return out;
}

bool is_native_candidate_type(const std::string& type) {
  static const std::unordered_set<std::string> excluded = {"dns",     "block",    "direct",
                                                           "urltest", "selector", "compatible"};
  return !excluded.contains(type);
}

std::vector<std::string> native_candidates(const nlohmann::json& outbounds) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    const auto tag = o.find("tag");
    const auto type = o.find("type");
    if (tag == o.end() || !tag->is_string() || type == o.end() || !type->is_string()) continue;
    const auto& name = tag->get_ref<const std::string&>();
    if (name.empty() || is_reserved_policy_name(name) || !is_native_candidate_type(type->get_ref<const std::string&>()))
      continue;
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Counts the names of the result: node and group names of a Clash text, outbound tags otherwise.
std::map<std::string, std::size_t, std::less<>> count_names(const nlohmann::json& tree) {
  std::map<std::string, std::size_t, std::less<>> counts;
  auto count_in = [&](const char* list, const char* key) {
    const auto it = tree.find(list);
    if (it == tree.end() || !it->is_array()) return;
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      if (auto v = item.find(key); v != item.end() && v->is_string()) ++counts[v->get<std::string>()];
    }
  };
  if (!tree.is_object()) return counts;
  if (tree.contains("proxies")) {
    count_in("proxies", "name");
    count_in("proxy-groups", "name");
  } else {
    count_in("outbounds", "tag");
  }
  return counts;
}

std::expected<void, GroupApplyError> final_check(std::string_view text, const std::vector<const Group*>& groups,
                                                 const std::vector<Written>& written) {
  auto tree = rules::read_strict_json(text);
  if (!tree) tree = rules::read_config_tree(text);
  if (!tree) return fail(texts::invalid_rendered_source());
  const auto counts = count_names(*tree);
  for (const Group* g : groups) {
    const bool was_written =
        std::any_of(written.begin(), written.end(), [&](const Written& w) { return w.group == g; });
    const auto it = counts.find(g->name);
    const std::size_t count = it == counts.end() ? 0 : it->second;
    if (count > (was_written ? 1u : 0u)) return fail(texts::conflicts_after_flags(g->name));
  }
  return {};
}

std::expected<std::string, GroupApplyError> apply_clash(std::string_view config,
                                                        const std::vector<const Group*>& groups,
                                                        std::vector<Written>& written,
                                                        std::vector<GroupDegradation>& report) {
  auto tree = rules::read_config_tree(config);
  if (!tree) return fail(texts::invalid_source_configuration());
  auto candidates = list_clash_inline_proxies(*tree);
  if (!candidates) return fail(std::move(candidates.error()));
  // Every name is checked before anything is written, also the names of groups that are skipped.
  for (const Group* g : groups) {
    if (auto free = check_group_name_conflicts(*tree, g->name); !free) return fail(std::move(free.error()));
  }
  written = select_groups(groups, *candidates, report);
  if (written.empty()) return std::string(config);
  if (!tree->contains("proxy-groups")) (*tree)["proxy-groups"] = nlohmann::json::array();
  nlohmann::json& target = (*tree)["proxy-groups"];
  if (!target.is_array()) return fail(texts::invalid_source_groups());
  for (const auto& w : written) target.push_back(clash_group(w));
  auto text = rules::write_config_yaml(*tree);
  if (!text) return fail(texts::group_serialization_failed());
  return std::move(*text);
}

std::expected<std::string, GroupApplyError> apply_native(std::string_view config,
                                                         const std::vector<const Group*>& groups,
                                                         std::vector<Written>& written,
                                                         std::vector<GroupDegradation>& report) {
  auto tree = rules::read_config_tree(config);
  if (!tree) return fail(texts::invalid_source_configuration());
  const bool usable = tree->is_object() && tree->contains("outbounds") && (*tree)["outbounds"].is_array() &&
                      (!tree->contains("route") || (*tree)["route"].is_object());
  if (!usable) return fail(texts::native_without_outbounds());
  const nlohmann::json& outbounds = (*tree)["outbounds"];
  const auto candidates = native_candidates(outbounds);
  for (const Group* g : groups) {
    const bool taken = std::any_of(outbounds.begin(), outbounds.end(), [&](const nlohmann::json& o) {
      const auto tag = o.is_object() ? o.find("tag") : o.end();
      return o.is_object() && tag != o.end() && tag->is_string() && *tag == g->name;
    });
    if (taken) return fail(texts::conflicts_with_native_outbound(g->name));
  }
  written = select_groups(groups, candidates, report);
  if (written.empty()) return std::string(config);
  nlohmann::json& target = (*tree)["outbounds"];
  if (!target.is_array()) return fail(texts::invalid_outbounds());
  for (const auto& w : written) target.push_back(singbox_outbound(w));
  return rules::write_compact_json(*tree);
}

}  // namespace

std::expected<AppliedGroups, GroupApplyError> apply_custom_groups(std::string_view config, std::string_view profile_id,
                                                                  const StoreSchema& store, bool native) {
  std::vector<const Group*> groups;
  for (const auto& g : store.custom_groups) {
    if (g.profile_id == profile_id) groups.push_back(&g);
  }
  AppliedGroups out;
  std::vector<Written> written;
  if (groups.empty()) {
    out.text = std::string(config);
  } else {
    if (auto valid = validate_custom_groups(store.custom_groups); !valid) return fail(std::move(valid.error()));
    auto text =
        native ? apply_native(config, groups, written, out.report) : apply_clash(config, groups, written, out.report);
    if (!text) return Failure(std::move(text.error()));
    out.text = std::move(*text);
  }
  if (!native && store.engine.flag_emoji) {
    auto enriched = emoji::enrich_flag_emoji(out.text);
    if (!enriched)
      return Failure(
          GroupApplyError{GroupApplyError::Kind::invalid_yaml, Message::verbatim(std::move(enriched.error()))});
    out.text = std::move(*enriched);
  }
  if (!groups.empty()) {
    if (auto ok = final_check(out.text, groups, written); !ok) return Failure(std::move(ok.error()));
  }
  return out;
}

}  // namespace velmoran::core::groups
