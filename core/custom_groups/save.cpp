/*
 * Replaces the stored custom groups after a chain of checks that stops at the first refusal. The
 * working store is written only in the last step, so any refusal leaves it as it was. The source
 * configuration is loaded once, then searched for references to groups that go away and used to
 * resolve groups that are new or changed. A source that fails to load does not refuse the save by
 * itself, only when such a group needs it.
 */
#include "core/custom_groups/save.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/custom_groups/texts.h"
#include "core/text/unicode.h"

namespace velmoran::core::groups {

namespace {

// A text item of a `proxies` list of the source's groups names the group.
bool source_group_lists(const nlohmann::json& source, std::string_view name) {
  if (!source.is_object()) return false;
  auto groups = source.find("proxy-groups");
  if (groups == source.end() || !groups->is_array()) return false;
  for (const auto& g : *groups) {
    if (!g.is_object()) continue;
    auto proxies = g.find("proxies");
    if (proxies == g.end() || !proxies->is_array()) continue;
    for (const auto& item : *proxies)
      if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// A rule of the source has a comma-separated field that, trimmed, is the name.
bool source_rules_name(const nlohmann::json& source, std::string_view name) {
  if (!source.is_object()) return false;
  auto rules = source.find("rules");
  if (rules == source.end() || !rules->is_array()) return false;
  for (const auto& rule : *rules) {
    if (!rule.is_string()) continue;
    std::string_view rest = rule.get_ref<const std::string&>();
    // Tests each field in turn: "MATCH, Mine" gives "MATCH" and then " Mine", which matches once
    // trimmed. After the last comma substr takes the whole rest, so the final field is tested
    // before the loop ends. Position is ignored, so a field that is not the target counts too.
    for (;;) {
      const std::size_t comma = rest.find(',');
      if (text::trim(rest.substr(0, comma)) == name) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Disabled user rules and rule sets do not hold a group back; process rules count unconditionally.
bool routing_rules_target(const StoreSchema& store, std::string_view name) {
  return std::any_of(store.process_rules.begin(), store.process_rules.end(),
                     [&](const ProcessRule& r) { return r.target == name; }) ||
         std::any_of(store.user_rules.begin(), store.user_rules.end(),
                     [&](const UserRule& r) { return r.enabled && r.target == name; }) ||
         std::any_of(store.rule_sets.begin(), store.rule_sets.end(),
                     [&](const RuleSet& s) { return s.enabled && s.target == name; });
}

}  // namespace

[[nodiscard]] Result<> prepare_custom_groups_save(StoreSchema& working, const GroupsSaveRequest& request,
                                                  const ConfigRender& source_render, const TrialRender& trial_render) {
  const auto& groups = request.groups;
  if (auto valid = validate_custom_groups(groups); !valid) return std::unexpected(std::move(valid.error()));
  // The caller sends the list it started from; if the stored one differs by now, saving would
  // overwrite someone else's change.
  if (request.expected != working.custom_groups) return std::unexpected(texts::groups_changed());
  if (compute_source_context(working, request.safe_mode) != request.source_context)
    return std::unexpected(texts::groups_changed());
  auto source = load_custom_group_source(working, request.safe_mode, source_render);

  // A group is kept only with the same id, name and profile. Renaming "Mine" to "Other" under one
  // id thus counts as removing "Mine", because references go by name.
  for (const Group& stored : working.custom_groups) {
    const bool kept = std::any_of(groups.begin(), groups.end(), [&](const Group& g) {
      return g.id == stored.id && g.name == stored.name && g.profile_id == stored.profile_id;
    });
    if (kept) continue;
    if (source && (source_group_lists(*source, stored.name) || source_rules_name(*source, stored.name)))
      return std::unexpected(texts::source_references_group());
    if (routing_rules_target(working, stored.name)) return std::unexpected(texts::rules_reference_group());
  }

  for (const Group& group : groups) {
    // Groups stored unchanged are not resolved again, so one whose nodes have left the
    // subscription does not block edits to the others.
    if (std::find(request.expected.begin(), request.expected.end(), group) != request.expected.end()) continue;
    // The source is rendered from the active profile, so a group of another profile cannot be
    // resolved against it.
    if (!working.active_profile || *working.active_profile != group.profile_id)
      return std::unexpected(texts::activate_source_first());
    if (!source) return std::unexpected(texts::source_unusable());
    auto resolution = resolve_group_members(*source, group);
    if (resolution.error) return std::unexpected(std::move(*resolution.error));
  }

  // The trial runs on a clone, with overrides left out in safe mode. Without an active profile it
  // is skipped.
  StoreSchema candidate = clone_store_schema(working);
  candidate.custom_groups = groups;
  if (candidate.active_profile) {
    if (auto rendered = trial_render(candidate, !request.safe_mode); !rendered) {
      // Only a failure that carries a message is passed on as it is; any other kind gets the
      // general text.
      if (rendered.error()) return std::unexpected(std::move(*rendered.error()));
      return std::unexpected(texts::could_not_apply());
    }
  }
  working.custom_groups = groups;
  return {};
}

}  // namespace velmoran::core::groups
