// test-label: backup
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/config_package/preview.h"
#include "core/config_package/test_support.h"

namespace velmoran::core::package {
namespace {

using namespace testing;

// The target defaults to DIRECT, which needs no active profile, so cases about ids and names do
// not raise unverified_targets by accident.
ProcessRule rule(std::string id, std::string process, std::string target = "DIRECT") {
  return ProcessRule{std::move(id), std::move(process), std::move(target)};
}

// Each case fills an empty payload and an empty store, then states only the members that differ
// from a zero report. A counter that a case does not mention must therefore stay zero, which also
// catches side effects between counters.
TEST(DiffPackageItems, ReportsOfTheComparison) {
  struct Case {
    const char* name;
    std::function<void(ConfigPayload&, StoreSchema&)> setup;
    std::function<void(PackageReport&)> expect;  // changes to an all-zero report
  };
  const Case cases[] = {
      {"replaced and added profiles",
       [](ConfigPayload& p, StoreSchema& s) {
         // B is in both lists and counts as replaced, C is new, and the kept A appears in neither
         // count.
         s.profiles = {profile("A", "a"), profile("B", "b")};
         p.profiles = {profile("B", "b"), profile("C", "c")};
       },
       [](PackageReport& r) { r.replaced_profiles = 1, r.added_profiles = 1; }},
      {"added never below zero",
       [](ConfigPayload& p, StoreSchema& s) {
         // Both store items match the package's single X, so replaced is 2 while the package has 1
         // item. Without the clamp the added count would wrap to a huge number.
         s.overrides = {merge_override("X", "x"), merge_override("X", "x2")};
         p.overrides = {merge_override("X", "x")};
       },
       [](PackageReport& r) { r.replaced_overrides = 2, r.added_overrides = 0; }},
      {"process rules and rule sets by id",
       [](ConfigPayload& p, StoreSchema& s) {
         // Only r2 is shared, so 3 package rules minus 1 replaced leave 2 added. The process wget
         // is on both sides but raises no conflict, because the store's r2 is left out of the name
         // walk.
         s.process_rules = {rule("r1", "curl"), rule("r2", "wget")};
         p.process_rules = {rule("r2", "wget"), rule("r3", "ssh"), rule("r4", "git")};
         s.rule_sets = {rule_set("s1", "Ads", "DIRECT")};
         p.rule_sets = {rule_set("s1", "Ads", "DIRECT")};
       },
       [](PackageReport& r) {
         r.replaced_process_rules = 1, r.added_process_rules = 2, r.replaced_rule_sets = 1, r.added_rule_sets = 0;
       }},
      {"same name, other id",
       [](ConfigPayload& p, StoreSchema& s) {
         // A is kept and enters Home first, then C brings the same name under another id: one
         // repeat.
         s.profiles = {profile("A", "Home")};
         p.profiles = {profile("C", "Home")};
       },
       [](PackageReport& r) { r.same_name_items = 1, r.added_profiles = 1; }},
      {"same name, same id",
       [](ConfigPayload& p, StoreSchema& s) {
         // The same id means the store's copy is skipped, so Home is seen once.
         s.profiles = {profile("A", "Home")};
         p.profiles = {profile("A", "Home")};
       },
       [](PackageReport& r) { r.replaced_profiles = 1; }},
      {"k equal names add k - 1, overrides included",
       [](ConfigPayload& p, StoreSchema& s) {
         // The second kept profile is the first repeat and the package's C the second. Fix on the
         // kept X and the new Y adds one more from the override walk, 3 in total.
         s.profiles = {profile("A", "Home"), profile("B", "Home")};
         p.profiles = {profile("C", "Home")};
         s.overrides = {merge_override("X", "Fix")};
         p.overrides = {merge_override("Y", "Fix")};
       },
       [](PackageReport& r) { r.same_name_items = 3, r.added_profiles = 1, r.added_overrides = 1; }},
      {"a kept rule and a package rule for one process, whatever their targets",
       [](ConfigPayload& p, StoreSchema& s) {
         // The process name alone decides a conflict. Both targets are built-ins, so
         // unverified_targets stays at zero.
         s.process_rules = {rule("r1", "curl", "DIRECT")};
         p.process_rules = {rule("r9", "curl", "REJECT")};
       },
       [](PackageReport& r) { r.policy_conflicts = 1, r.added_process_rules = 1; }},
      {"a replaced rule is no conflict",
       [](ConfigPayload& p, StoreSchema& s) {
         s.process_rules = {rule("r1", "curl")};
         p.process_rules = {rule("r1", "curl", "REJECT")};
       },
       [](PackageReport& r) { r.replaced_process_rules = 1; }},
      {"two rule sets of one name",
       [](ConfigPayload& p, StoreSchema& s) {
         // Rule sets are compared by name under different ids, and their repeats go into the same
         // counter as those of process rules.
         s.rule_sets = {rule_set("s1", "Ads", "DIRECT")};
         p.rule_sets = {rule_set("s2", "Ads", "DIRECT")};
       },
       [](PackageReport& r) { r.policy_conflicts = 1, r.added_rule_sets = 1; }},
      {"a rule set and a process rule of one name are no conflict",
       [](ConfigPayload& p, StoreSchema& s) {
         // Each list has its own set of seen names, so Ads is new in both walks.
         s.process_rules = {rule("r1", "Ads")};
         p.rule_sets = {rule_set("s2", "Ads", "DIRECT")};
       },
       [](PackageReport& r) { r.added_rule_sets = 1; }},
      {"no active profile anywhere: every target but the built-ins",
       [](ConfigPayload& p, StoreSchema&) {
         // G and P1 count because no profile offers names. DIRECT and REJECT pass without one, and
         // Nowhere is ignored since its rule set is disabled, which gives 2. The disabled set
         // still counts as added.
         p.process_rules = {rule("r1", "curl", "G"), rule("r2", "ssh", "DIRECT"), rule("r3", "git", "REJECT")};
         RuleSet off = rule_set("s2", "Off", "Nowhere");
         off.enabled = false;
         p.rule_sets = {rule_set("s1", "Ads", "P1"), off};
       },
       [](PackageReport& r) { r.unverified_targets = 2, r.added_process_rules = 3, r.added_rule_sets = 2; }},
      {"the package's selection, its group and proxy",
       [](ConfigPayload& p, StoreSchema&) {
         p.profiles = {profile("A", "a")};
         p.active_profile = "A";
         // The selected profile offers the group G and the proxy P1, so both a group and a single
         // proxy are valid targets. Only Elsewhere is left to count.
         p.process_rules = {rule("r1", "curl", "G"), rule("r2", "ssh", "Elsewhere")};
         p.rule_sets = {rule_set("s1", "Ads", "P1")};
       },
       [](PackageReport& r) {
         r.added_profiles = 1, r.selects_profile = true, r.added_process_rules = 2, r.added_rule_sets = 1;
         r.unverified_targets = 1;
       }},
      {"the store's selection when the package makes none",
       [](ConfigPayload& p, StoreSchema& s) {
         // The payload has no selection and no profiles, so both the active id and the profile
         // come from the store, and G is found there.
         s.profiles = {profile("A", "a")};
         s.active_profile = "A";
         p.process_rules = {rule("r1", "curl", "G")};
       },
       [](PackageReport& r) { r.added_process_rules = 1; }},
      {"the package's profile of the active id before the store's",
       [](ConfigPayload& p, StoreSchema& s) {
         s.profiles = {profile("A", "a")};
         s.active_profile = "A";
         Profile replacement = profile("A", "a");
         // The replacement offers the group Other but not G. Since the package's copy is looked up
         // before the store's, the two rules for Other pass and the one for G is the single
         // unverified target.
         replacement.content = "proxies: []\nproxy-groups: [{name: Other, type: select, proxies: [DIRECT]}]\n";
         p.profiles = {replacement};
         p.process_rules = {rule("r1", "curl", "G"), rule("r2", "ssh", "Other"), rule("r3", "git", "Other")};
       },
       [](PackageReport& r) { r.replaced_profiles = 1, r.added_process_rules = 3, r.unverified_targets = 1; }},
      {"a group that only an override adds stays unverified",
       [](ConfigPayload& p, StoreSchema&) {
         p.profiles = {profile("A", "a", {"X"})};
         // The override would add the group, but names are read from the profile's raw content
         // without applying overrides, so Added is counted.
         p.overrides = {OverrideDef{"X", "x", OverrideKind::Merge, true,
                                    "proxy-groups: [{name: Added, type: select, proxies: [P1]}]\n", std::nullopt}};
         p.active_profile = "A";
         p.process_rules = {rule("r1", "curl", "Added")};
       },
       [](PackageReport& r) {
         r.added_profiles = 1, r.added_overrides = 1, r.selects_profile = true, r.added_process_rules = 1;
         r.unverified_targets = 1;
       }},
      {"script overrides named in package order, enabled or not",
       [](ConfigPayload& p, StoreSchema& s) {
         // The store's own script is not reported, because the list covers only what the package
         // brings. In the package the merge override is passed over and the disabled S2 is listed,
         // ahead of S1 as in the payload.
         s.overrides = {OverrideDef{"S0", "local script", OverrideKind::Script, true, "main", std::nullopt}};
         p.overrides = {OverrideDef{"S2", "second", OverrideKind::Script, false, "main", std::nullopt},
                        merge_override("M", "merge"),
                        OverrideDef{"S1", "first", OverrideKind::Script, true, "main", std::nullopt}};
       },
       [](PackageReport& r) {
         r.added_overrides = 3;
         r.script_overrides = {"second", "first"};
       }},
      {"a selection whose content does not parse offers nothing",
       [](ConfigPayload& p, StoreSchema& s) {
         s.profiles = {profile("A", "a")};
         // The open bracket makes the content invalid YAML. A parse failure is not an error of the
         // comparison: it yields an empty list of names, so G counts as unverified.
         s.profiles[0].content = "proxies: [";
         s.active_profile = "A";
         p.process_rules = {rule("r1", "curl", "G")};
       },
       [](PackageReport& r) { r.added_process_rules = 1, r.unverified_targets = 1; }},
  };
  for (const Case& c : cases) {
    ConfigPayload p;
    StoreSchema s;
    c.setup(p, s);
    // Copies taken after the setup and before the call let the checks below show that the
    // comparison changed neither input.
    const ConfigPayload p_before = p;
    const StoreSchema s_before = s;
    PackageReport expected;
    c.expect(expected);
    auto report = diff_package_items(p, s);
    // Must stop the test here, because reading the report of a failed result would be undefined.
    ASSERT_TRUE(report) << c.name;
    // Comparing the JSON text makes a failure show the differing members by name.
    EXPECT_EQ(package_report_json(*report), package_report_json(expected)) << c.name;
    EXPECT_EQ(p, p_before) << c.name;
    EXPECT_EQ(s, s_before) << c.name;
  }
}

// Walks one override through three packages: one that leaves a binding profile behind, one that
// brings both profiles, and one that does not carry the override at all.
TEST(DiffPackageItems, AnOverrideOfAKeptProfileMayNotBeReplaced) {
  StoreSchema s;
  s.profiles = {profile("A", "a", {"X"}), profile("B", "b", {"X"})};
  s.overrides = {merge_override("X", "x")};
  ConfigPayload p;
  p.profiles = {profile("A", "a", {"X"})};
  p.overrides = {merge_override("X", "x2")};
  // A is skipped because the package carries it, but B is kept and still binds X, so replacing X
  // would also change a profile outside the package.
  EXPECT_EQ(diff_package_items(p, s).error(), PackageError::SharedOverride);

  p.profiles.push_back(profile("B", "b", {"X"}));  // the package brings every profile that binds X
  auto report = diff_package_items(p, s);
  ASSERT_TRUE(report);
  // With A and B both in the package no kept profile is left to check, and X counts as replaced.
  EXPECT_EQ(report->replaced_overrides, 1u);

  p.profiles.pop_back();  // B keeps a binding to an override the package does not touch
  // The package's override ids are now just Y, so B's binding to X finds no match and the package
  // is accepted.
  p.overrides = {merge_override("Y", "y")};
  EXPECT_TRUE(diff_package_items(p, s));
}

TEST(PackagePreview, ReplyMembersInOrder) {
  PackagePreview preview{"0f8fad5b-d9cb-469f-a165-70867728950e", {}};
  // The values go by position in declaration order. The counters differ from one another, so two
  // swapped members would show up in the text. The script names check that quotes are escaped and
  // that non-ASCII text is written as it is.
  preview.report = PackageReport{1, 2, 3, 4, true, 5, 6, 7, 8, 9, 10, 11, {"Rewrite \"x\"", "脚本"}};
  EXPECT_EQ(package_preview_json(preview),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","report":{"added_profiles":1,"replaced_profiles":2,)"
            R"("added_overrides":3,"replaced_overrides":4,"selects_profile":true,"added_process_rules":5,)"
            R"("replaced_process_rules":6,"added_rule_sets":7,"replaced_rule_sets":8,"policy_conflicts":9,)"
            R"("same_name_items":10,"unverified_targets":11,"script_overrides":["Rewrite \"x\"","脚本"]}})");
}

// Edits one part of the fixture store at a time and states whether the fingerprint must change. A
// new store member that the import depends on needs a case here with true, and one it ignores a
// case with false.
TEST(StoreFingerprint, FollowsWhatAnImportDependsOnAndNothingElse) {
  const StoreSchema base = fixture_store();
  const auto base_print = store_fingerprint(base);
  ASSERT_TRUE(base_print);
  // A separate copy with equal content must give the same fingerprint, so the hash depends on
  // values and not on where they are stored.
  EXPECT_EQ(store_fingerprint(clone_store_schema(base)), base_print);

  struct Case {
    const char* name;
    std::function<void(StoreSchema&)> edit;
    bool changes;
  };
  // Profiles and overrides are hashed whole, including update results, traffic and errors. Only
  // rule sets have their download state taken out.
  const Case cases[] = {
      {"profile content", [](StoreSchema& s) { s.profiles[0].content += "#\n"; }, true},
      {"profile update outcome", [](StoreSchema& s) { s.profiles[0].last_update->at += 1; }, true},
      {"profile traffic", [](StoreSchema& s) { s.profiles[0].traffic->upload += 1; }, true},
      {"override error", [](StoreSchema& s) { s.overrides[0].last_error.reset(); }, true},
      {"selection", [](StoreSchema& s) { s.active_profile = "p2"; }, true},
      {"no selection", [](StoreSchema& s) { s.active_profile.reset(); }, true},
      {"engine port", [](StoreSchema& s) { s.engine.mixed_port = 7898; }, true},
      {"engine bypass list", [](StoreSchema& s) { s.engine.proxy_bypass.push_back("*.local"); }, true},
      {"dns mode", [](StoreSchema& s) { s.dns.mode = DnsMode::Custom; }, true},
      {"process rule", [](StoreSchema& s) { s.process_rules[0].target = "REJECT"; }, true},
      {"rule-set target", [](StoreSchema& s) { s.rule_sets[0].target = "DIRECT"; }, true},
      {"rule-set interval", [](StoreSchema& s) { s.rule_sets[0].interval_secs = 3600; }, true},
      {"rule-set enabled", [](StoreSchema& s) { s.rule_sets[0].enabled = false; }, true},
      {"rule-set cache refresh",
       [](StoreSchema& s) {
         // These are the three members that rule_set_definition blanks, so a refresh between
         // preview and import does not count as a change of the store.
         s.rule_sets[0].payload = {"other.example"};
         s.rule_sets[0].updated_at += 60;
         s.rule_sets[0].last_error.reset();
       },
       false},
      {"custom groups", [](StoreSchema& s) { s.custom_groups.push_back(Group{}); }, false},
      {"user rules", [](StoreSchema& s) { s.user_rules.push_back(UserRule{}); }, false},
      {"ui, log and update settings",
       [](StoreSchema& s) {
         // Like the custom groups and user rules above, these settings are not among the parts
         // written to the digest.
         s.ui.theme = "dark";
         s.logs.retention_days = 30;
         s.update.auto_check = false;
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the base, so edits do not add up from one case to the
    // next.
    StoreSchema s = base;
    c.edit(s);
    auto print = store_fingerprint(s);
    ASSERT_TRUE(print) << c.name;
    // One comparison serves both kinds of case: the fingerprints must differ exactly when the case
    // says so.
    EXPECT_EQ(*print != *base_print, c.changes) << c.name;
  }
}

TEST(StoreFingerprint, StreamedInputOfAStoreLargerThanOneChunk) {
  // Larger than the writer's chunk, so that the digest is fed piece by piece.
  StoreSchema a = fixture_store();
  a.profiles[1].content = std::string(400'000, 'a');
  StoreSchema b = a;
  // Only the last of 400,000 characters differs, so the fingerprints can differ only if the pieces
  // late in the stream reach the digest too.
  b.profiles[1].content.back() = 'b';
  EXPECT_NE(*store_fingerprint(a), *store_fingerprint(b));
  // The same long input must also give the same result twice, which would fail if pieces were lost
  // or reordered from run to run.
  EXPECT_EQ(*store_fingerprint(a), *store_fingerprint(clone_store_schema(a)));
}

}  // namespace
}  // namespace velmoran::core::package
