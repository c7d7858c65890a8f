/*
 * Compares a package's payload with the store, hashes selected parts of the store, and renders the
 * results as compact JSON. The comparison first gathers the package's ids per list, then uses
 * those sets to refuse a shared override and to tell replaced store items from kept ones. Repeated
 * names are counted on the lists as they would stand after the import, and targets are checked
 * against the profile that would then be active. Nothing is kept between calls except the two JSON
 * records, each built once on first use.
 */
#include "core/config_package/preview.h"

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/policy_names.h"

namespace velmoran::core::package {
namespace {

using Ids = std::set<std::string_view>;

// The set holds views into the items' own id strings, so the vector must outlive it and stay
// unchanged. Duplicate ids collapse into one entry.
template <class T>
Ids ids_of(const std::vector<T>& items) {
  Ids ids;
  for (const T& item : items) ids.insert(item.id);
  return ids;
}

// Store items of one list whose id the package carries, and package items beyond those.
struct Counted {
  std::uint64_t added = 0;
  std::uint64_t replaced = 0;
};

template <class T>
Counted count_list(const std::vector<T>& package_items, const std::vector<T>& store_items, const Ids& package_ids) {
  Counted c;
  for (const T& item : store_items) c.replaced += package_ids.contains(item.id) ? 1 : 0;
  // The counts are unsigned, so a plain subtraction could wrap. Two store items with id X against
  // one package item X give replaced = 2 and 1 - 2, which is reported as 0.
  c.added = package_items.size() > c.replaced ? package_items.size() - c.replaced : 0;
  return c;
}

// Walks the names that one list holds after an import (kept store items first, then the
// package's) and counts every name already seen: k equal names add k - 1.
template <class T, class Name>
std::uint64_t repeated_names(const std::vector<T>& store_items, const std::vector<T>& package_items,
                             const Ids& package_ids, Name name) {
  // The set stores views, so the name callable must return a view into the item and not into a
  // temporary string.
  std::set<std::string_view> seen;
  std::uint64_t repeats = 0;
  for (const T& item : store_items) {
    // A store item whose id the package carries is skipped, since the package's version takes its
    // place and would otherwise count as a repeat of itself.
    if (!package_ids.contains(item.id)) repeats += seen.insert(name(item)).second ? 0 : 1;
  }
  for (const T& item : package_items) repeats += seen.insert(name(item)).second ? 0 : 1;
  return repeats;
}

// The result points into the vector and is valid only while that vector is unchanged. With
// duplicate ids the first one wins.
const Profile* find_by_id(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The policy names the raw content of the profile that will be active offers; empty when there
// is none or its content does not parse.
text::NameList active_policy_names(const ConfigPayload& p, const StoreSchema& s) {
  // The package's selection goes before the store's, which stays in force when the package makes
  // none.
  const std::optional<std::string>& active = p.active_profile ? p.active_profile : s.active_profile;
  if (!active) return {};
  // The package's profiles are searched first because one with the same id replaces the store's.
  // The fallback covers a selection that names a profile only the store has.
  const Profile* profile = find_by_id(p.profiles, *active);
  if (!profile) profile = find_by_id(s.profiles, *active);
  if (!profile) return {};
  auto tree = rules::read_config_tree(profile->content);
  if (!tree) return {};
  return rules::collect_policy_names(*tree);
}

// Checks the package's own rules only, not the kept store ones. With no names to compare against,
// each target other than DIRECT and REJECT counts, except those of disabled rule sets.
std::uint64_t unverified_targets(const ConfigPayload& p, const StoreSchema& s) {
  const text::NameList names = active_policy_names(p, s);
  auto unverified = [&](std::string_view target) {
    return target != "DIRECT" && target != "REJECT" && !names.contains(target);
  };
  std::uint64_t count = 0;
  for (const ProcessRule& rule : p.process_rules) count += unverified(rule.target) ? 1 : 0;
  for (const RuleSet& set : p.rule_sets) count += set.enabled && unverified(set.target) ? 1 : 0;
  return count;
}

// A rule set's definition: what the user set, without the cache and its download state, which
// are written as an empty list, 0 and null.
RuleSet rule_set_definition(const RuleSet& set) {
  // The values go by position and must follow the member order of RuleSet. The cached list is left
  // out here, so it is not copied either.
  return RuleSet{set.id, set.name, set.url, set.behavior, set.target, set.enabled, set.interval_secs, {}, 0, {}};
}

// The strings are the member names in the reply and their order is the output order, so renaming
// or moving a line changes the JSON that callers receive.
const json::Record<PackageReport>& report_record() {
  static const auto r = json::Record<PackageReport>("PackageReport")
                            .required("added_profiles", &PackageReport::added_profiles)
                            .required("replaced_profiles", &PackageReport::replaced_profiles)
                            .required("added_overrides", &PackageReport::added_overrides)
                            .required("replaced_overrides", &PackageReport::replaced_overrides)
                            .required("selects_profile", &PackageReport::selects_profile)
                            .required("added_process_rules", &PackageReport::added_process_rules)
                            .required("replaced_process_rules", &PackageReport::replaced_process_rules)
                            .required("added_rule_sets", &PackageReport::added_rule_sets)
                            .required("replaced_rule_sets", &PackageReport::replaced_rule_sets)
                            .required("policy_conflicts", &PackageReport::policy_conflicts)
                            .required("same_name_items", &PackageReport::same_name_items)
                            .required("unverified_targets", &PackageReport::unverified_targets)
                            .required("script_overrides", &PackageReport::script_overrides);
  return r;
}

const json::Record<PackagePreview>& preview_record() {
  static const auto r = json::Record<PackagePreview>("PackagePreview")
                            .required("id", &PackagePreview::id)
                            .required("report", &PackagePreview::report, report_record().codec());
  return r;
}

// Lets unique_ptr release the OpenSSL context on each return path, the error ones included.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

[[nodiscard]] std::expected<PackageReport, PackageError> diff_package_items(const ConfigPayload& p,
                                                                            const StoreSchema& s) {
  const Ids profile_ids = ids_of(p.profiles);
  const Ids override_ids = ids_of(p.overrides);
  const Ids rule_ids = ids_of(p.process_rules);
  const Ids set_ids = ids_of(p.rule_sets);

  // A package may replace an override only together with every local profile that binds it.
  for (const Profile& kept : s.profiles) {
    // A profile the package carries is replaced together with its bindings, so its old bindings do
    // not matter.
    if (profile_ids.contains(kept.id)) continue;
    for (const std::string& id : kept.override_ids) {
      // Only ids are compared: an override with unchanged content is refused as well. This happens
      // before any counting, so a refusal carries no partial report.
      if (override_ids.contains(id)) return std::unexpected(PackageError::SharedOverride);
    }
  }

  PackageReport r;
  const Counted profiles = count_list(p.profiles, s.profiles, profile_ids);
  const Counted overrides = count_list(p.overrides, s.overrides, override_ids);
  const Counted rules = count_list(p.process_rules, s.process_rules, rule_ids);
  const Counted sets = count_list(p.rule_sets, s.rule_sets, set_ids);
  r.added_profiles = profiles.added;
  r.replaced_profiles = profiles.replaced;
  r.added_overrides = overrides.added;
  r.replaced_overrides = overrides.replaced;
  r.added_process_rules = rules.added;
  r.replaced_process_rules = rules.replaced;
  r.added_rule_sets = sets.added;
  r.replaced_rule_sets = sets.replaced;

  // The explicit return type matters: plain deduction would return a copy of the string, and the
  // views kept in the set would dangle.
  auto name = [](const auto& item) -> std::string_view { return item.name; };
  // Process rules and rule sets are walked separately, so a process and a rule set that share a
  // name do not conflict.
  r.policy_conflicts = repeated_names(s.process_rules, p.process_rules, rule_ids,
                                      [](const ProcessRule& rule) -> std::string_view { return rule.process; }) +
                       repeated_names(s.rule_sets, p.rule_sets, set_ids, name);
  r.same_name_items = repeated_names(s.profiles, p.profiles, profile_ids, name) +
                      repeated_names(s.overrides, p.overrides, override_ids, name);
  r.selects_profile = p.active_profile.has_value();
  r.unverified_targets = unverified_targets(p, s);
  for (const OverrideDef& o : p.overrides) {
    // The enabled flag is not consulted, so a disabled script is listed too.
    if (o.kind == OverrideKind::Script) r.script_overrides.push_back(o.name);
  }
  return r;
}

[[nodiscard]] std::expected<StoreFingerprint, std::string> store_fingerprint(const StoreSchema& s) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 digest could not start"));
  // The writer's callback returns nothing, so a failed update is remembered here. Later pieces are
  // then skipped and the error is reported after the final step.
  bool fed = true;
  json::Writer w(json::Layout::Compact, [&](std::string_view piece) {
    fed = fed && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  });
  // The order of the parts is fixed by position in this array. Moving, adding or dropping one
  // changes the fingerprint of an unchanged store.
  w.begin_array();
  json::codec<std::vector<Profile>>().write(w, s.profiles);
  json::codec<std::vector<OverrideDef>>().write(w, s.overrides);
  json::codec<std::optional<std::string>>().write(w, s.active_profile);
  json::codec<EngineConfig>().write(w, s.engine);
  json::codec<DnsSettings>().write(w, s.dns);
  json::codec<std::vector<ProcessRule>>().write(w, s.process_rules);
  w.begin_array();
  // Rule sets are written one by one because each is first reduced to its definition. A finished
  // download therefore leaves the fingerprint as it was.
  for (const RuleSet& set : s.rule_sets) json::codec<RuleSet>().write(w, rule_set_definition(set));
  w.end_array();
  w.end_array();
  // Must come before the digest is finished, or text still held by the writer would be missing
  // from the hash.
  w.flush();
  StoreFingerprint out{};
  unsigned int size = 0;
  // The size check confirms that the digest filled all 32 bytes of the result.
  if (!fed || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size())
    return std::unexpected(std::string("SHA-256 digest failed"));
  return out;
}

std::string package_report_json(const PackageReport& report) {
  return report_record().to_text(report, json::Layout::Compact);
}

std::string package_preview_json(const PackagePreview& preview) {
  return preview_record().to_text(preview, json::Layout::Compact);
}

}  // namespace velmoran::core::package
