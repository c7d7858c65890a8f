// test-label: rules
#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/rule_sets/rule_set_injection.h"

namespace velmoran::core::rules {
namespace {

using test_support::en;
using test_support::zh;

// Builds a set without checking anything, so a test can hold what an import would refuse, such as
// an empty payload or an unsupported type. The name is fixed because no expected output contains
// it.
RuleSet set(std::string id, RuleSetBehavior behavior, std::string target, std::vector<std::string> payload,
            bool enabled = true) {
  RuleSet s;
  s.id = std::move(id);
  s.name = "n";
  s.behavior = behavior;
  s.target = std::move(target);
  s.enabled = enabled;
  s.payload = std::move(payload);
  return s;
}

// The comment line and the flow-style mappings are there to tell a rewritten text from an
// untouched one: writing the tree again loses the first and expands the second.
constexpr const char* kClash = R"(# my profile
proxies:
  - {name: n1, type: ss, server: a, port: 1}
proxy-groups:
  - {name: Proxy, type: select, proxies: [n1]}
rules:
  - DOMAIN,x.com,DIRECT
  - MATCH,Proxy
)";

// Runs selection and injection together on a profile that already has rules: five sets go in and
// three come out, in list order.
TEST(InjectRuleSetsClash, ProvidersAndRulesAheadOfTheProfileRules) {
  // Each row takes another path through the selection. REJECT is accepted though the profile does
  // not define it, n1 is a single proxy, Proxy is a group. The two skipped sets carry faults, an
  // empty cache and "a..b", that would refuse the whole injection if they were checked.
  const std::vector<RuleSet> sets = {
      set("ads", RuleSetBehavior::Domain, "REJECT", {"+.Ads.com", "*.track.net"}),
      set("off", RuleSetBehavior::Domain, "Proxy", {}, false),     // disabled, empty cache: no error
      set("gone", RuleSetBehavior::Domain, "Vanished", {"a..b"}),  // target missing: skipped unchecked
      set("lan", RuleSetBehavior::Ipcidr, "n1", {"10.0.0.0/8"}),   // a proxy is a valid target here
      set("mix", RuleSetBehavior::Classical, "Proxy", {"DST-PORT,22"}),
  };
  const auto out = inject_rule_sets_clash(kClash, sets);
  ASSERT_TRUE(out) << en(out.error());
  // The profile's key order is kept; what is new comes after it.
  EXPECT_EQ(*out, R"(proxies:
  - name: n1
    type: ss
    server: a
    port: 1
proxy-groups:
  - name: Proxy
    type: select
    proxies:
      - n1
rules:
  - RULE-SET,velmoran-ruleset-ads,REJECT
  - RULE-SET,velmoran-ruleset-lan,n1
  - RULE-SET,velmoran-ruleset-mix,Proxy
  - DOMAIN,x.com,DIRECT
  - MATCH,Proxy
rule-providers:
  velmoran-ruleset-ads:
    type: inline
    behavior: domain
    payload:
      - "+.Ads.com"
      - "*.track.net"
  velmoran-ruleset-lan:
    type: inline
    behavior: ipcidr
    payload:
      - "10.0.0.0/8"
  velmoran-ruleset-mix:
    type: inline
    behavior: classical
    payload:
      - DST-PORT,22
)");
}

// Covers the unchanged result and the smallest changed one.
TEST(InjectRuleSetsClash, NothingSelectedKeepsTheBytes) {
  const std::vector<RuleSet> none = {set("a", RuleSetBehavior::Domain, "Nope", {"a.com"}),
                                     set("b", RuleSetBehavior::Domain, "Proxy", {"a.com"}, false)};
  // Neither set is selected, one for its unknown target and one for being disabled. Equality
  // includes the leading "# my profile" line, which would be gone had the text been written anew.
  EXPECT_EQ(*inject_rule_sets_clash(kClash, none), kClash);
  // Broken YAML comes back as it is, because without an enabled set the text is not parsed.
  EXPECT_EQ(*inject_rule_sets_clash("not: [yaml", {}), "not: [yaml");
  // Without `rules` the key holds only the new rule.
  const std::vector<RuleSet> direct = {set("d", RuleSetBehavior::Domain, "DIRECT", {"a.com"})};
  // DIRECT is a valid target even without proxies or groups. The providers are written into the
  // tree before the rules, hence the order of the two new keys.
  EXPECT_EQ(*inject_rule_sets_clash("x: 1\n", direct),
            "x: 1\nrule-providers:\n  velmoran-ruleset-d:\n    type: inline\n    behavior: domain\n    payload:\n"
            "      - a.com\nrules:\n  - RULE-SET,velmoran-ruleset-d,DIRECT\n");
}

// Each row stops at another check, in both languages, and the last lines confirm the longest
// accepted id.
TEST(InjectRuleSetsClash, RefusalsInBothLanguages) {
  // Valid and aimed at DIRECT, so it is selected in any mapping. Without a selected set the
  // function would return the text before it looks at rule-providers or rules.
  const std::vector<RuleSet> one = {set("d", RuleSetBehavior::Domain, "DIRECT", {"a.com"})};
  struct Case {
    std::string config;
    std::vector<RuleSet> sets;
    const char* english;
    const char* chinese;
  };
  // An empty text has no mapping at the top and fails like a list. A bare "rule-providers:" or
  // "rules:" is a present key with a null value, which is refused, while a missing key is simply
  // created. For the repeated id the second set is the one refused, although its target and
  // entries are fine.
  const Case cases[] = {
      {"a: [", one, "Invalid config YAML", "配置 YAML 无效"},
      {"- 1\n", one, "Config must be an object", "配置必须为对象"},
      {"", one, "Config must be an object", "配置必须为对象"},
      {"rule-providers:\n", one, "rule-providers must be an object", "rule-providers 必须为对象"},
      {"rule-providers:\n  velmoran-ruleset-d: {type: http}\n", one, "Rule-set name conflicts with a profile provider",
       "规则集名称与订阅 provider 冲突"},
      {"rules:\n", one, "rules must be a list", "rules 必须为列表"},
      {"x: 1\n",
       {set("d", RuleSetBehavior::Domain, "DIRECT", {"a.com"}), set("d", RuleSetBehavior::Domain, "REJECT", {"b.com"})},
       "Invalid or duplicate rule-set ID",
       "规则集标识无效或重复"},
      {"x: 1\n",
       {set(std::string(81, 'i'), RuleSetBehavior::Domain, "DIRECT", {"a.com"})},
       "Invalid or duplicate rule-set ID",
       "规则集标识无效或重复"},
      {"x: 1\n",
       {set("a.b", RuleSetBehavior::Domain, "DIRECT", {"a.com"})},
       "Invalid or duplicate rule-set ID",
       "规则集标识无效或重复"},
      {"x: 1\n",
       {set("e", RuleSetBehavior::Domain, "DIRECT", {})},
       "Enabled rule set has no cached entries",
       "启用的规则集没有缓存"},
      // A stored entry that no longer converts: the bare conversion message.
      {"x: 1\n",
       {set("e", RuleSetBehavior::Classical, "DIRECT", {"GEOIP,CN"})},
       "Rule type, wildcard, or parameter cannot be converted equivalently across both cores",
       "规则类型、通配符或匹配参数不能在两个内核间等价转换"},
  };
  for (const auto& c : cases) {
    const auto got = inject_rule_sets_clash(c.config, c.sets);
    // Has to hold before error() is read; the streamed text identifies the row by its
    // configuration.
    ASSERT_FALSE(got) << c.config;
    EXPECT_EQ(en(got.error()), c.english) << c.config;
    EXPECT_EQ(zh(got.error()), c.chinese) << c.config;
  }
  // 80 bytes pass where the 81 of the table above are refused.
  const std::vector<RuleSet> long_id = {set(std::string(80, 'i'), RuleSetBehavior::Domain, "DIRECT", {"a.com"})};
  EXPECT_TRUE(inject_rule_sets_clash("x: 1\n", long_id));
}

// Compares the whole output text, so key order, the position of new items and the generated route
// rules are all pinned.
TEST(InjectRuleSetsSingbox, InlineRuleSetsAndRouteRules) {
  // The string "odd" among the rule sets is no object and has no tag; it must neither break the
  // search for taken tags nor get lost.
  const char* config = R"({"outbounds":[{"type":"selector","tag":"Proxy","outbounds":["n"]},{"type":"ss","tag":"n"}],
    "route":{"rule_set":[{"type":"remote","tag":"geo"},"odd"],"rules":[{"rule_set":["geo"],"outbound":"Proxy"}]}})";
  // One set per behavior that changes form: "+." becomes a suffix, a leading dot a regex, and
  // "+8080" the number 8080.
  const std::vector<RuleSet> sets = {
      set("a", RuleSetBehavior::Domain, "DIRECT", {"+.Foo.com", ".bar.org"}),
      set("b", RuleSetBehavior::Classical, "Proxy", {"DST-PORT,+8080", "NETWORK,udp"}),
  };
  const auto out = inject_rule_sets_singbox(config, sets);
  ASSERT_TRUE(out) << en(out.error());
  // New rule sets go behind the existing ones, but new route rules go ahead of the profile's,
  // where they are tried first. Each is a logical "and" of the rule-set match and two inverted
  // mode checks, so it applies only when the mode is neither direct nor global. The DIRECT target
  // has also gained an outbound of its own.
  EXPECT_EQ(*out, R"({"outbounds":[{"outbounds":["n"],"tag":"Proxy","type":"selector"},{"tag":"n","type":"ss"},)"
                  R"({"tag":"DIRECT","type":"direct"}],"route":{"rule_set":[{"tag":"geo","type":"remote"},"odd",)"
                  R"({"rules":[{"domain_suffix":["foo.com"]},{"domain_regex":["^.+\\.bar\\.org$"]}],)"
                  R"("tag":"velmoran-ruleset-a","type":"inline"},)"
                  R"({"rules":[{"port":[8080]},{"network":["udp"]}],"tag":"velmoran-ruleset-b","type":"inline"}],)"
                  R"("rules":[{"mode":"and","outbound":"DIRECT","rules":[{"rule_set":["velmoran-ruleset-a"]},)"
                  R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"},)"
                  R"({"mode":"and","outbound":"Proxy","rules":[{"rule_set":["velmoran-ruleset-b"]},)"
                  R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"},)"
                  R"({"outbound":"Proxy","rule_set":["geo"]}]}})");
  // Without route: a route holding rule_set and rules.
  const std::vector<RuleSet> reject = {set("r", RuleSetBehavior::Ipcidr, "REJECT", {"10.0.0.0/8"})};
  const auto bare = inject_rule_sets_singbox(R"({"outbounds":[]})", reject);
  ASSERT_TRUE(bare) << en(bare.error());
  // REJECT turns into an action instead of an outbound, so the outbounds list stays empty.
  EXPECT_EQ(*bare, R"({"outbounds":[],"route":{"rule_set":[{"rules":[{"ip_cidr":["10.0.0.0/8"]}],)"
                   R"("tag":"velmoran-ruleset-r","type":"inline"}],"rules":[{"action":"reject","mode":"and","rules":[)"
                   R"({"rule_set":["velmoran-ruleset-r"]},{"clash_mode":"direct","invert":true},)"
                   R"({"clash_mode":"global","invert":true}],"type":"logical"}]}})");
}

TEST(InjectRuleSetsSingbox, StrictJsonAndRefusals) {
  const std::vector<RuleSet> off = {set("a", RuleSetBehavior::Domain, "DIRECT", {"a.com"}, false)};
  // All sets disabled: the text is still read, so comments are refused.
  EXPECT_EQ(en(inject_rule_sets_singbox("{} // c", off).error()), "Invalid config JSON");
  EXPECT_EQ(zh(inject_rule_sets_singbox("{} // c", off).error()), "配置 JSON 无效");
  EXPECT_EQ(*inject_rule_sets_singbox(" {\"b\":1, \"a\":2} ", off), " {\"b\":1, \"a\":2} ");

  // REJECT needs no outbound, so configurations without any get past the route-rule builder and
  // can reach the check of route.rules that follows it.
  const std::vector<RuleSet> one = {set("a", RuleSetBehavior::Domain, "REJECT", {"a.com"})};
  // The rows follow the order of the checks in the function: the document, route, its rule_set
  // list, a taken tag, and last the rules list.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "Config must be an object"},
      {R"({"route":[]})", "route must be an object"},
      {R"({"route":{"rule_set":{}}})", "route.rule_set must be a list"},
      {R"({"route":{"rule_set":[{"tag":"velmoran-ruleset-a"}]}})", "Rule-set name conflicts with a profile rule_set"},
      {R"({"route":{"rules":{}}})", "route.rules must be a list"},
  };
  for (const auto& [config, error] : cases)
    EXPECT_EQ(en(inject_rule_sets_singbox(config, one).error()), error) << config;
  EXPECT_EQ(zh(inject_rule_sets_singbox(R"({"route":{"rules":{}}})", one).error()), "route.rules 必须为列表");
  // A DIRECT set on a configuration without outbounds: the route-rule builder's message.
  const std::vector<RuleSet> direct = {set("a", RuleSetBehavior::Domain, "DIRECT", {"a.com"})};
  // The document itself is acceptable and a route is created for it; the refusal comes from the
  // builder, which needs an outbounds list for DIRECT.
  EXPECT_EQ(en(inject_rule_sets_singbox("{}", direct).error()), "Missing outbounds");
}

}  // namespace
}  // namespace velmoran::core::rules
