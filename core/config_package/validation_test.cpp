// test-label: backup
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/config_package/test_support.h"
#include "core/config_package/validation.h"

namespace velmoran::core::package {
namespace {

using namespace testing;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

ConfigPayload valid_payload() {
  ConfigPayload p;
  p.profiles = {profile("p1", "Home", {"o1"}), profile("p2", "Work")};
  p.overrides = {merge_override("o1", "Merge"),
                 OverrideDef{"o2", "Script", OverrideKind::Script, true, "function main(c) { return c; }", {}}};
  p.active_profile = "p1";
  p.process_rules = {ProcessRule{"pr-1", "curl", "G"}, ProcessRule{"pr_2", "wget", "DIRECT"}};
  p.rule_sets = {rule_set("r1", "Ads"), rule_set("r2", "Media")};
  return p;
}

std::vector<ProcessRule> many_rules(std::size_t n) {
  std::vector<ProcessRule> rules;
  for (std::size_t i = 0; i < n; ++i) rules.push_back({"r" + std::to_string(i), "proc" + std::to_string(i), "DIRECT"});
  return rules;
}

std::vector<RuleSet> many_sets(std::size_t n) {
  std::vector<RuleSet> sets;
  for (std::size_t i = 0; i < n; ++i) sets.push_back(rule_set("s" + std::to_string(i), "Set " + std::to_string(i)));
  return sets;
}

TEST(ValidatePayload, EachRuleAndItsKey) {
  using Edit = std::function<void(ConfigPayload&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* key;  // nullptr: passes
  };
  const Case cases[] = {
      {"the valid payload", [](ConfigPayload&) {}, nullptr},
      {"a selection alone is empty",
       [](ConfigPayload& p) {
         p = ConfigPayload{};
         p.active_profile = "p1";
       },
       "pkg.errorEmpty"},
      {"one process rule alone",
       [](ConfigPayload& p) {
         p = ConfigPayload{};
         p.process_rules = {{"a", "curl", "DIRECT"}};
       },
       nullptr},
      // counts
      {"512 process rules", [](ConfigPayload& p) { p.process_rules = many_rules(512); }, nullptr},
      {"513 process rules", [](ConfigPayload& p) { p.process_rules = many_rules(513); }, "pkg.errorPolicies"},
      {"32 rule sets", [](ConfigPayload& p) { p.rule_sets = many_sets(32); }, nullptr},
      {"33 rule sets", [](ConfigPayload& p) { p.rule_sets = many_sets(33); }, "pkg.errorPolicies"},
      // process rules
      {"id of 128 bytes", [](ConfigPayload& p) { p.process_rules[0].id = std::string(128, 'a'); }, nullptr},
      {"id of 129 bytes", [](ConfigPayload& p) { p.process_rules[0].id = std::string(129, 'a'); }, "pkg.errorPolicies"},
      {"empty id", [](ConfigPayload& p) { p.process_rules[0].id = ""; }, "pkg.errorPolicies"},
      {"id with a blank", [](ConfigPayload& p) { p.process_rules[0].id = "pr 1"; }, "pkg.errorPolicies"},
      {"id with a non-ASCII letter", [](ConfigPayload& p) { p.process_rules[0].id = "prä"; }, "pkg.errorPolicies"},
      {"repeated rule id", [](ConfigPayload& p) { p.process_rules[1].id = "pr-1"; }, "pkg.errorPolicies"},
      {"same process, other target", [](ConfigPayload& p) { p.process_rules[1].process = "curl"; },
       "pkg.errorPolicies"},
      {"process of 128 CJK characters", [](ConfigPayload& p) { p.process_rules[0].process = repeat("进", 128); },
       nullptr},
      {"process of 129 CJK characters", [](ConfigPayload& p) { p.process_rules[0].process = repeat("进", 129); },
       "pkg.errorPolicies"},
      {"process with blanks around", [](ConfigPayload& p) { p.process_rules[0].process = " curl "; }, nullptr},
      {"process with a comma", [](ConfigPayload& p) { p.process_rules[0].process = "cu,rl"; }, "pkg.errorPolicies"},
      {"process with U+0085", [](ConfigPayload& p) { p.process_rules[0].process = "curl\u0085"; }, "pkg.errorPolicies"},
      {"blank process", [](ConfigPayload& p) { p.process_rules[0].process = "\u3000"; }, "pkg.errorPolicies"},
      {"target of 256 bytes", [](ConfigPayload& p) { p.process_rules[0].target = std::string(256, 'T'); }, nullptr},
      {"target of 257 bytes", [](ConfigPayload& p) { p.process_rules[0].target = std::string(257, 'T'); },
       "pkg.errorPolicies"},
      {"blank target", [](ConfigPayload& p) { p.process_rules[0].target = " "; }, "pkg.errorPolicies"},
      {"target with a comma", [](ConfigPayload& p) { p.process_rules[0].target = "G,no-resolve"; },
       "pkg.errorPolicies"},
      {"target with a control character", [](ConfigPayload& p) { p.process_rules[0].target = "G\x7f"; },
       "pkg.errorPolicies"},
      // rule sets
      {"rule-set id with a dot", [](ConfigPayload& p) { p.rule_sets[0].id = "r.1"; }, "pkg.errorPolicies"},
      {"rule-set name with a comma", [](ConfigPayload& p) { p.rule_sets[0].name = "Ads, trackers"; }, nullptr},
      {"rule-set name of 80 characters", [](ConfigPayload& p) { p.rule_sets[0].name = repeat("é", 80); }, nullptr},
      {"rule-set name of 81 characters", [](ConfigPayload& p) { p.rule_sets[0].name = repeat("é", 81); },
       "pkg.errorPolicies"},
      {"blank rule-set name", [](ConfigPayload& p) { p.rule_sets[0].name = "\t"; }, "pkg.errorPolicies"},
      {"rule-set name with a control character", [](ConfigPayload& p) { p.rule_sets[0].name = "A\nB"; },
       "pkg.errorPolicies"},
      {"interval 299", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 299; }, "pkg.errorPolicies"},
      {"interval 300", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 300; }, nullptr},
      {"interval 604800", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 604800; }, nullptr},
      {"interval 604801", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 604801; }, "pkg.errorPolicies"},
      {"repeated rule-set id", [](ConfigPayload& p) { p.rule_sets[1].id = "r1"; }, "pkg.errorPolicies"},
      {"repeated rule-set name", [](ConfigPayload& p) { p.rule_sets[1].name = "Ads"; }, "pkg.errorPolicies"},
      {"rule-set target with a comma", [](ConfigPayload& p) { p.rule_sets[0].target = "a,b"; }, "pkg.errorPolicies"},
      {"rule-set URL refused", [](ConfigPayload& p) { p.rule_sets[0].url = "https://user:pw@rules.example/a"; },
       "pkg.errorPolicies"},
      {"empty cache", [](ConfigPayload& p) { p.rule_sets[0].payload.clear(); }, "pkg.errorPolicies"},
      {"cache entry that does not convert", [](ConfigPayload& p) { p.rule_sets[0].payload = {"not a domain!"}; },
       "pkg.errorPolicies"},
      {"classical cache",
       [](ConfigPayload& p) {
         p.rule_sets[0].behavior = RuleSetBehavior::Classical;
         p.rule_sets[0].payload = {"DOMAIN-SUFFIX,example.com", "IP-CIDR,10.0.0.0/8", "DST-PORT,443"};
       },
       nullptr},
      {"disabled rule set still checked",
       [](ConfigPayload& p) {
         p.rule_sets[0].enabled = false;
         p.rule_sets[0].payload.clear();
       },
       "pkg.errorPolicies"},
      // overrides
      {"blank override id", [](ConfigPayload& p) { p.overrides[1].id = " "; }, "pkg.errorOverrides"},
      {"blank override name", [](ConfigPayload& p) { p.overrides[1].name = ""; }, "pkg.errorOverrides"},
      {"repeated override id", [](ConfigPayload& p) { p.overrides[1].id = "o1"; }, "pkg.errorOverrides"},
      {"enabled merge, empty", [](ConfigPayload& p) { p.overrides[0].content = ""; }, "pkg.errorOverrides"},
      {"enabled merge, a list", [](ConfigPayload& p) { p.overrides[0].content = "- a\n- b\n"; }, "pkg.errorOverrides"},
      {"enabled merge, not YAML", [](ConfigPayload& p) { p.overrides[0].content = "a: [1"; }, "pkg.errorOverrides"},
      {"enabled merge, tagged mapping", [](ConfigPayload& p) { p.overrides[0].content = "!patch {mode: rule}"; },
       nullptr},
      {"disabled merge, a list",
       [](ConfigPayload& p) {
         p.overrides[0].enabled = false;
         p.overrides[0].content = "- a\n";
       },
       nullptr},
      {"script, anything", [](ConfigPayload& p) { p.overrides[1].content = "- [:"; }, nullptr},
      // profiles and bindings
      {"blank profile id", [](ConfigPayload& p) { p.profiles[1].id = " "; }, "pkg.errorProfiles"},
      {"blank profile name", [](ConfigPayload& p) { p.profiles[1].name = ""; }, "pkg.errorProfiles"},
      {"repeated profile id", [](ConfigPayload& p) { p.profiles[1].id = "p1"; }, "pkg.errorProfiles"},
      // A remote profile's URL is what the scheduler fetches: http or https only; a local one has none.
      {"remote profile, https URL with credentials",
       [](ConfigPayload& p) {
         p.profiles[1].kind = ProfileKind::Remote;
         p.profiles[1].url = " https://user:token@sub.example/s?x=1 ";
       },
       nullptr},
      {"remote profile, file URL",
       [](ConfigPayload& p) {
         p.profiles[1].kind = ProfileKind::Remote;
         p.profiles[1].url = "file:///etc/passwd";
       },
       "pkg.errorProfiles"},
      {"remote profile, no host",
       [](ConfigPayload& p) {
         p.profiles[1].kind = ProfileKind::Remote;
         p.profiles[1].url = "http:";
       },
       "pkg.errorProfiles"},
      {"remote profile, no URL", [](ConfigPayload& p) { p.profiles[1].kind = ProfileKind::Remote; },
       "pkg.errorProfiles"},
      {"local profile with a URL", [](ConfigPayload& p) { p.profiles[1].url = "https://sub.example/s"; },
       "pkg.errorProfiles"},
      {"content without proxies", [](ConfigPayload& p) { p.profiles[1].content = "mode: rule\n"; },
       "pkg.errorProfiles"},
      {"sing-box content",
       [](ConfigPayload& p) { p.profiles[1].content = R"({"outbounds": [{"type": "direct", "tag": "direct"}]})"; },
       nullptr},
      {"binding to a missing override", [](ConfigPayload& p) { p.profiles[1].override_ids = {"o9"}; },
       "pkg.errorBindings"},
      {"binding one override twice", [](ConfigPayload& p) { p.profiles[0].override_ids = {"o1", "o2", "o1"}; },
       "pkg.errorBindings"},
      {"bindings without overrides", [](ConfigPayload& p) { p.overrides.clear(); }, "pkg.errorBindings"},
      {"earlier profile's binding before later profile's content",
       [](ConfigPayload& p) {
         p.profiles[0].override_ids = {"o9"};
         p.profiles[1].content = "";
       },
       "pkg.errorBindings"},
      // selection
      {"no selection", [](ConfigPayload& p) { p.active_profile.reset(); }, nullptr},
      {"selection not in the package", [](ConfigPayload& p) { p.active_profile = "p3"; }, "pkg.errorSelection"},
      // order of the steps
      {"bad rule and bad profile: rules first",
       [](ConfigPayload& p) {
         p.process_rules[0].id = "";
         p.profiles[0].name = "";
       },
       "pkg.errorPolicies"},
      {"bad override and bad profile: overrides first",
       [](ConfigPayload& p) {
         p.overrides[1].name = "";
         p.profiles[0].name = "";
       },
       "pkg.errorOverrides"},
      {"bad binding and bad selection: bindings first",
       [](ConfigPayload& p) {
         p.profiles[1].override_ids = {"o9"};
         p.active_profile = "p3";
       },
       "pkg.errorBindings"},
  };
  for (const Case& c : cases) {
    ConfigPayload p = valid_payload();
    c.edit(p);
    EXPECT_EQ(outcome(validate_package_payload(p, kUrlOk)), c.key ? c.key : "passes") << c.name;
  }
}

TEST(ValidatePayload, RuleSetUrlCheck) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {{"https://rules.example/a.yaml", true},
                        {" http://10.0.0.1:8080/r ", true},
                        {"https://user:pw@rules.example/a", false},
                        {"https://user@rules.example/a", false},
                        {"ftp://rules.example/a", false},
                        {"file:///tmp/a", false},
                        {"rules.example/a", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(rule_set_url_ok(c.url), c.ok) << c.url;
}

// The override whose content is at fault, by name; other faults name none.
TEST(ValidatePayload, TheOverrideAtFaultIsNamed) {
  OverrideDef list = merge_override("o3", "Broken");
  list.content = "- a\n- b\n";
  OverrideDef unnamed = list;
  unnamed.name = " ";
  OverrideDef disabled = list;
  disabled.enabled = false;
  struct Case {
    const char* what;
    std::vector<OverrideDef> overrides;
    bool valid;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {"all fine", {merge_override("o1", "A"), disabled}, true, std::nullopt},
      {"an enabled merge that is a list", {merge_override("o1", "A"), list}, false, "Broken"},
      {"at fault without a name", {unnamed, list}, false, std::nullopt},
      {"a repeated id", {merge_override("o1", "A"), merge_override("o1", "Again")}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(override_at_fault(c.overrides), c.named) << c.what;
    ConfigPayload p;
    p.overrides = c.overrides;
    EXPECT_EQ(validate_package_payload(p, rule_set_url_ok).has_value(), c.valid) << c.what;
  }
  EXPECT_EQ(override_named_error("Broken"), "pkg.errorOverrideNamed:Broken");
}

TEST(ValidatePayload, ErrorKeysInDeclarationOrder) {
  const char* keys[] = {"pkg.errorSize",     "pkg.errorFormat",         "pkg.errorVersion",   "pkg.errorSchema",
                        "pkg.errorEmpty",    "pkg.errorProfiles",       "pkg.errorOverrides", "pkg.errorSelection",
                        "pkg.errorBindings", "pkg.errorSharedOverride", "pkg.errorPolicies"};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(package_error_code(static_cast<PackageError>(i)), keys[i]);
    EXPECT_EQ(package_error_text(static_cast<PackageError>(i)), keys[i]);
  }
}

TEST(CheckRuleTargets, ProcessRulesNeedGroupsRuleSetsMayNameProxies) {
  const std::string singbox =
      R"({"outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["direct"]}, {"type": "direct", "tag": "direct"}]})";
  struct Case {
    const char* name;
    std::string config;
    std::string rule_target;  // empty: no process rule
    std::string set_target;   // empty: no rule set
    bool set_enabled;
    bool passes;
  };
  const std::string clash(kClashContent);
  const Case cases[] = {
      {"rule to the group", clash, "G", "", true, true},
      {"rule to a single proxy", clash, "P1", "", true, false},
      {"rule to DIRECT", clash, "DIRECT", "", true, true},
      {"rule to a lower-case built-in", clash, "direct", "", true, false},
      {"enabled set to a single proxy", clash, "", "P1", true, true},
      {"enabled set to an unknown name", clash, "", "Elsewhere", true, false},
      {"disabled set to an unknown name", clash, "", "Elsewhere", false, true},
      {"sing-box outbound tag", singbox, "proxy", "direct", true, true},
      {"no active profile: only built-ins", "proxy-groups: []", "REJECT", "DIRECT", true, true},
      {"no active profile: a group name", "proxy-groups: []", "Proxy", "", true, false},
      {"no active profile: a set's target", "proxy-groups: []", "", "G", true, false},
      {"configuration that does not parse", "a: [1", "DIRECT", "", true, false},
  };
  for (const Case& c : cases) {
    ConfigPayload p;
    if (!c.rule_target.empty()) p.process_rules = {{"pr1", "curl", c.rule_target}};
    if (!c.set_target.empty()) {
      p.rule_sets = {rule_set("r1", "Ads", c.set_target)};
      p.rule_sets[0].enabled = c.set_enabled;
    }
    EXPECT_EQ(outcome(check_rule_targets(p, c.config)), c.passes ? "passes" : "pkg.errorPolicies") << c.name;
  }
}

}  // namespace
}  // namespace velmoran::core::package
