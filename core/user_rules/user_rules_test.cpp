// test-label: rules
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/test_support.h"
#include "core/user_rules/config_tree.h"
#include "core/user_rules/ip_text.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::rules {
namespace {

using test_support::en;
using test_support::zh;

// The id is built from `value` before `value` is moved. That holds because the items of a braced
// list are evaluated from left to right; as arguments of a plain function call the order would be
// open.
UserRule rule(UserRuleKind kind, std::string value, std::string target, bool enabled = true) {
  return UserRule{"id-" + value, kind, std::move(value), std::move(target), enabled};
}

// Runs one table through both validators. Error texts are compared in full, so a changed wording
// in the validators shows up here.
TEST(UserRuleValues, NormalizesOrRefusesWithExactTexts) {
  struct Case {
    UserRuleKind kind;
    std::string value;
    std::string result;  // normalized value, or the error text
    // Says which side of the result is compared: the normalized value when true, the error text
    // when false.
    bool ok;
  };
  const Case cases[] = {
      {UserRuleKind::Domain, "  Example.COM. ", "example.com", true},
      {UserRuleKind::DomainSuffix, "bücher.de", "xn--bcher-kva.de", true},
      {UserRuleKind::Domain, "exa%6Dple.org", "example.org", true},
      {UserRuleKind::Domain, "my_host.example.com", "Invalid domain label", false},
      {UserRuleKind::Domain, "-bad.example.com", "Invalid domain label", false},
      {UserRuleKind::Domain, "*.example.com", "Invalid domain", false},
      {UserRuleKind::Domain, "example.com:443", "Invalid domain", false},
      {UserRuleKind::Domain, "a b.com", "Invalid domain", false},
      {UserRuleKind::Domain, "", "Invalid domain", false},
      {UserRuleKind::Domain, std::string(254, 'a'), "Invalid domain", false},
      {UserRuleKind::Domain, "1.2.3.4", "Use IP-CIDR for IP addresses", false},
      {UserRuleKind::DomainSuffix, "3232235777", "Use IP-CIDR for IP addresses", false},
      {UserRuleKind::Domain, "foo.123", "Invalid domain", false},
      {UserRuleKind::Domain, "a..b", "Invalid domain label", false},
      {UserRuleKind::IpCidr, "192.168.1.77/24", "192.168.1.0/24", true},
      {UserRuleKind::IpCidr, "10.1.2.3/+8", "10.0.0.0/8", true},
      {UserRuleKind::IpCidr, "0.0.0.0/0", "0.0.0.0/0", true},
      {UserRuleKind::IpCidr, "2001:DB8:ABCD:1:0:0:0:1/32", "2001:db8::/32", true},
      {UserRuleKind::IpCidr, "2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128", true},
      {UserRuleKind::IpCidr, "::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128", true},
      {UserRuleKind::IpCidr, "fe80::1/0", "::/0", true},
      {UserRuleKind::IpCidr, "10.0.0.0/33", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "::/129", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0/", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0/ 8", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0/+", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0/-1", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0/99999999999999999999", "Invalid CIDR prefix", false},
      {UserRuleKind::IpCidr, "10.0.0.0", "CIDR requires a prefix", false},
      {UserRuleKind::IpCidr, "10.0.0/8", "Invalid IP address", false},
      {UserRuleKind::IpCidr, "10.01.0.0/16", "Invalid IP address", false},
      {UserRuleKind::IpCidr, "[::1]/128", "Invalid IP address", false},
      {UserRuleKind::IpCidr, "1::2::3/64", "Invalid IP address", false},
      {UserRuleKind::IpCidr, "1:2:3:4:5:6:7:8::/64", "Invalid IP address", false},
      {UserRuleKind::IpCidr, "fe80::1%eth0/64", "Invalid IP address", false},
  };
  for (const auto& c : cases) {
    const auto got = validate_user_rule_value(c.kind, c.value);
    // Must be an ASSERT: reading the value or the error of the wrong state below would be
    // undefined behaviour.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.value;
  }
}

// Checks which run of zero groups is shortened to "::". Only one run may be, since a second "::"
// would make the text ambiguous.
TEST(UserRuleValues, Ipv6CanonicalTextFollowsRfc5952) {
  // The first address has zero runs of two, three and one groups, and the run of three is
  // shortened. In the last, the dotted tail is read as two groups, 0x0102 and 0x0304, and printed
  // in hexadecimal. The dotted form survives only for the ::ffff: address in the table above.
  const std::pair<const char*, const char*> cases[] = {
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},       // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& [in, out] : cases) {
    const auto parsed = parse_ip_strict(in);
    // Stops here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(format_ip(*parsed), out);
  }
}

TEST(PolicyNames, LabelsAndTargets) {
  EXPECT_TRUE(is_valid_label("Telegram"));
  EXPECT_TRUE(is_valid_label(std::string(128, 'x')));
  EXPECT_FALSE(is_valid_label(std::string(129, 'x')));
  std::string cjk;
  // The character takes three bytes in UTF-8, so the label is 384 bytes long but exactly 128
  // characters, the longest length allowed.
  for (int i = 0; i < 128; ++i) cjk += "微";
  EXPECT_TRUE(is_valid_label(cjk));  // characters, not bytes
  EXPECT_FALSE(is_valid_label(" \t "));
  EXPECT_FALSE(is_valid_label("a,b"));
  // Control characters are refused in both ranges: DEL here, and U+0085 in its two-byte form
  // below.
  EXPECT_FALSE(is_valid_label("a\x7f"));
  EXPECT_FALSE(is_valid_label("a\xc2\x85"));  // U+0085

  // Mixes in entries that must be skipped without an error: a name that is a number, a bare string
  // in place of a mapping and an outbound without a tag. "DIRECT" and "G" appear twice to show
  // that a name is listed once.
  const auto doc = nlohmann::json::parse(R"({
    "proxy-groups": [{"name": "G"}, {"name": 3}, "x", {"name": "DIRECT"}],
    "proxies": [{"name": "N"}, {"name": "G"}],
    "outbounds": [{"tag": "T"}, {"type": "direct"}]})");
  // The built-in names lead, then groups, proxies and outbounds follow. G keeps its place from the
  // groups, though a proxy has the same name. The second list differs only by N, the proxy.
  EXPECT_EQ(collect_policy_names(doc).names(), (std::vector<std::string>{"DIRECT", "REJECT", "G", "N", "T"}));
  EXPECT_EQ(collect_rule_targets(doc).names(), (std::vector<std::string>{"DIRECT", "REJECT", "G", "T"}));
  // A top level that is a list has no sections to search, which leaves the two built-in names.
  EXPECT_EQ(collect_policy_names(nlohmann::json::array()).names(), (std::vector<std::string>{"DIRECT", "REJECT"}));
  // Looking for a few targets finds exactly those that the collected list holds.
  const std::vector<std::string_view> wanted = {"T", "N", "Nope", "G", "DIRECT", "T"};
  const auto found = find_names(doc, {{"proxy-groups", "name"}, {"outbounds", "tag"}}, wanted);
  for (const std::string_view w : wanted) EXPECT_EQ(found.contains(w), collect_rule_targets(doc).contains(w)) << w;
  // T, G and DIRECT are found. N is only a proxy, "Nope" does not exist, and the second T adds
  // nothing.
  EXPECT_EQ(found.size(), 3u);
  // Even the built-in names appear only when asked for, so the result is no full list of targets.
  EXPECT_FALSE(find_names(doc, {{"outbounds", "tag"}}, {}).contains("DIRECT"));  // only what is wanted
}

// A large subscription: 17,000 nodes, each in its region's group and again in a test group. The
// names come back once each, in the order first met, and every one is found in the list; the YAML
// and the JSON reading agree.
TEST(PolicyNames, SeventeenThousandNodesEachOnce) {
  constexpr int kNodes = 17000;
  std::string yaml = "proxies:\n";
  // The doubled braces are fmt's escape for literal ones.
  for (int i = 0; i < kNodes; ++i) yaml += fmt::format("  - {{name: node {}, type: ss}}\n", i);
  // Adds two duplicates: a second "node 5" and a proxy that has the name of a built-in target.
  yaml += "  - {name: node 5, type: ss}\n  - {name: DIRECT, type: direct}\nproxy-groups:\n";
  for (const char* g : {"Proxy", "Auto", "Proxy"}) yaml += fmt::format("  - {{name: {}, type: select}}\n", g);
  // "node 9" is an outbound as well as a proxy. It adds nothing to the policy names, but it makes
  // the node a rule target.
  yaml += "outbounds:\n  - {tag: node 9}\n  - {tag: T}\n";
  const auto doc = yaml::read(yaml);
  ASSERT_TRUE(doc.has_value());
  const auto tree = read_config_tree(yaml);
  ASSERT_TRUE(tree.has_value());

  // Groups come before nodes although `proxies` stands first in the document, so the order follows
  // the sections searched. That makes 17,005 names: four at the front, 17,000 nodes and T.
  std::vector<std::string> expected = {"DIRECT", "REJECT", "Proxy", "Auto"};
  for (int i = 0; i < kNodes; ++i) expected.push_back(fmt::format("node {}", i));
  expected.push_back("T");
  const text::NameList names = collect_policy_names(*doc);
  EXPECT_EQ(names.names(), expected);
  EXPECT_EQ(collect_policy_names(*tree).names(), expected);
  // ASSERT ends the test at the first missing name; EXPECT could print a message for thousands of
  // them.
  for (const auto& n : expected) ASSERT_TRUE(names.contains(n)) << n;
  // The nodes run from 0 to 16999, so this is the first name that does not exist. It guards
  // against a lookup that says yes to everything.
  EXPECT_FALSE(names.contains("node 17000"));
  // Rule targets leave the nodes out but keep the outbounds.
  EXPECT_EQ(collect_rule_targets(*doc).names(),
            (std::vector<std::string>{"DIRECT", "REJECT", "Proxy", "Auto", "node 9", "T"}));
  // "node 10" is wanted but exists only under `proxies`, so it is not found.
  const std::vector<std::string_view> wanted = {"node 9", "node 10", "REJECT", "Auto"};
  const auto found = find_names(*doc, {{"proxy-groups", "name"}, {"outbounds", "tag"}}, wanted);
  // The result follows the order of the search, not of the request: "node 9" was asked for first
  // and comes last.
  EXPECT_EQ(found.names(), (std::vector<std::string>{"REJECT", "Auto", "node 9"}));
}

// Holds a comment and inline collections on purpose: the rewritten document below loses the
// comment and spells the collections out in block form.
constexpr const char* kClash = R"(# profile
proxies:
  - {name: n1, type: ss}
proxy-groups:
  - name: Proxy
    type: select
    proxies: [n1]
rules:
  - MATCH,Proxy
)";

// Eight rules go in and four lines come out, in the order given and ahead of MATCH,Proxy. That
// entry takes all remaining traffic, so a line placed after it would have no effect.
TEST(InjectUserRules, ClashLinesGoFirstAndUnusableRulesAreSkipped) {
  // Four are skipped without an error: one is disabled, one names a missing group, one aims at a
  // node, and one has an IP address as its domain.
  const std::vector<UserRule> rules = {
      rule(UserRuleKind::Domain, "Example.COM", "Proxy"),    rule(UserRuleKind::DomainSuffix, "google.com", "DIRECT"),
      rule(UserRuleKind::IpCidr, "10.1.2.3/8", "REJECT"),    rule(UserRuleKind::IpCidr, "2001:db8::1/32", "Proxy"),
      rule(UserRuleKind::Domain, "off.com", "Proxy", false), rule(UserRuleKind::Domain, "gone.com", "Removed"),
      rule(UserRuleKind::Domain, "node.com", "n1"),  // a proxy is no policy for user rules
      rule(UserRuleKind::Domain, "1.2.3.4", "Proxy"),
  };
  const auto out = inject_user_rules(kClash, rules, false);
  ASSERT_TRUE(out) << en(out.error());
  EXPECT_EQ(*out, R"(proxies:
  - name: n1
    type: ss
proxy-groups:
  - name: Proxy
    type: select
    proxies:
      - n1
rules:
  - DOMAIN,example.com,Proxy
  - DOMAIN-SUFFIX,google.com,DIRECT
  - IP-CIDR,10.0.0.0/8,REJECT,no-resolve
  - IP-CIDR6,2001:db8::/32,Proxy,no-resolve
  - MATCH,Proxy
)");
}

TEST(InjectUserRules, EmptyListKeepsBytesAndNoUsableRuleChangesNothing) {
  // This text is not valid YAML, so getting it back shows that an empty list is answered before
  // any parsing.
  EXPECT_EQ(*inject_user_rules("not: [valid", {}, false), "not: [valid");
  // Rules that are all skipped (disabled, or aimed at a group the profile lacks) add nothing, so
  // nothing about the profile's own rules can stop the render: a `rules:` without a value is common.
  const std::vector<UserRule> unusable = {rule(UserRuleKind::Domain, "a.com", "DIRECT", false),
                                          rule(UserRuleKind::Domain, "b.com", "Removed")};
  for (const char* config : {"b: 1\na: 2\n", "rules:\n", "rules: 5\n"}) {
    yaml::Value doc = *yaml::read(config);
    // A copy is needed because the injector works on the document in place.
    const yaml::Value before = doc;
    const auto changed = inject_user_rules_clash(doc, unusable);
    ASSERT_TRUE(changed) << config << ": " << en(changed.error());
    EXPECT_FALSE(*changed) << config;
    // Compares the written text, so a change in key order would show as well.
    EXPECT_EQ(*yaml::write(doc), *yaml::write(before)) << config;
  }
  // JSON is read with the YAML reader here, which gives the injector its tree directly. With a
  // usable rule, these three would be refused; without one, the container is never looked at.
  for (const char* config : {R"({"route":{"rules":null}})", R"({"route":null})", "[1]"}) {
    yaml::Value tree = *yaml::read(config);
    const yaml::Value before = tree;
    const auto changed = inject_user_rules_singbox(tree, unusable);
    ASSERT_TRUE(changed) << config << ": " << en(changed.error());
    EXPECT_FALSE(*changed) << config;
    EXPECT_EQ(tree, before) << config;
  }
  // A rules value that is not a list is refused, not replaced, once a rule is to go in front of it.
  const std::vector<UserRule> on = {rule(UserRuleKind::Domain, "a.com", "DIRECT")};
  // The key is there but its value is null, and null is not a list.
  EXPECT_EQ(en(inject_user_rules("rules:\n", on, false).error()), "rules must be a list");
  // The empty `outbounds` list is needed: without it the DIRECT rule would be refused first, and
  // the check of `rules` would not be reached.
  EXPECT_EQ(en(inject_user_rules(R"({"outbounds":[],"route":{"rules":"broken"}})", on, true).error()),
            "rules must be a list");
}

// The messages also fix the order of the checks, since several of these configurations have more
// than one thing wrong.
TEST(InjectUserRules, Refusals) {
  const std::vector<UserRule> one = {rule(UserRuleKind::Domain, "a.com", "DIRECT")};
  struct Case {
    const char* config;
    bool singbox;
    const char* error;
  };
  // In the Clash form an empty text parses to null, which is no mapping, so it is refused like a
  // list. In the last case `outbounds` is in order, so the null `route` is what gets reported.
  const Case cases[] = {
      {"a: [1", false, "Invalid configuration"},
      {"- a\n- b\n", false, "Invalid rules container"},
      {"", false, "Invalid rules container"},
      {"[1]", true, "Missing outbounds"},  // the DIRECT rule is built before the container is looked at
      {R"({"outbounds": {}})", true, "outbounds must be a list"},
      {R"({"outbounds": [], "route": null})", true, "Invalid rules container"},
  };
  for (const auto& c : cases) {
    const auto out = inject_user_rules(c.config, one, c.singbox);
    ASSERT_FALSE(out) << c.config;
    EXPECT_EQ(en(out.error()), c.error) << c.config;
  }
  // REJECT needs no outbound, so with this rule the same "[1]" gets past the builder and is
  // refused for its top level instead.
  const std::vector<UserRule> reject = {rule(UserRuleKind::Domain, "a.com", "REJECT")};
  EXPECT_EQ(en(inject_user_rules("[1]", reject, true).error()), "Invalid route");
  // An empty text is accepted in the sing-box form: the null tree becomes a mapping and the route
  // is created. With the DIRECT rule from above it would be refused for missing `outbounds`.
  EXPECT_EQ(*inject_user_rules("", reject, true),
            R"({"route":{"rules":[{"action":"reject","mode":"and","rules":[{"domain":["a.com"]},)"
            R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"}]}})");
}

// Twelve rules, ten of them aimed at DIRECT, must add a single DIRECT outbound.
TEST(InjectUserRules, SingboxRulesWithOneDirectOutbound) {
  const char* config = R"({"outbounds":[{"type":"selector","tag":"Proxy","outbounds":["n1"]}],
                          "route":{"final":"Proxy"}})";
  std::vector<UserRule> rules = {rule(UserRuleKind::DomainSuffix, "Google.com", "Proxy"),
                                 rule(UserRuleKind::IpCidr, "10.9.9.9/16", "REJECT")};
  for (int i = 0; i < 10; ++i) rules.push_back(rule(UserRuleKind::Domain, "d" + std::to_string(i) + ".com", "DIRECT"));
  const auto out = inject_user_rules(config, rules, true);
  ASSERT_TRUE(out) << en(out.error());
  const auto doc = nlohmann::json::parse(*out);
  // The selector that was there plus one DIRECT outbound. The first DIRECT rule appends it, and
  // the other nine find it by its tag.
  ASSERT_EQ(doc["outbounds"].size(), 2u);
  EXPECT_EQ(doc["outbounds"][1], nlohmann::json::parse(R"({"type":"direct","tag":"DIRECT"})"));
  const auto& routed = doc["route"]["rules"];
  ASSERT_EQ(routed.size(), 12u);  // the old non-list value is dropped
  // Compares parsed JSON, so the order of the keys does not matter, but the order of the
  // conditions does: the match comes first.
  EXPECT_EQ(routed[0], nlohmann::json::parse(R"({"type":"logical","mode":"and","outbound":"Proxy","rules":[
      {"domain":["google.com"],"domain_suffix":[".google.com"]},
      {"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}]})"));
  EXPECT_EQ(routed[1]["action"], "reject");
  // A reject rule carries an action in place of an outbound; having both would name two outcomes.
  EXPECT_FALSE(routed[1].contains("outbound"));
  EXPECT_EQ(routed[1]["rules"][0], nlohmann::json::parse(R"({"ip_cidr":["10.9.0.0/16"]})"));
  EXPECT_EQ(routed[2]["outbound"], "DIRECT");
  // The injection adds `rules` inside the existing route and leaves its other keys alone.
  EXPECT_EQ(doc["route"]["final"], "Proxy");
  // Neither a line break nor a space after a colon: the output is compact. Both checks hold only
  // because no name or value in this test contains such text.
  EXPECT_EQ(out->find('\n'), std::string::npos);
  EXPECT_EQ(out->find(": "), std::string::npos);
}

TEST(BuildSingboxRouteRule, TargetChecksInBothLanguages) {
  // Starts without `outbounds`, so the first DIRECT call fails on the missing key. The target
  // checks before it do not touch the tree.
  yaml::Value tree = yaml::Value::mapping();
  const yaml::Value match = *yaml::read(R"({"domain":["a.com"]})");
  EXPECT_EQ(en(build_singbox_route_rule(tree, match, "").error()), "Invalid rule target");
  EXPECT_EQ(zh(build_singbox_route_rule(tree, match, "A,B").error()), "规则目标无效");
  EXPECT_EQ(en(build_singbox_route_rule(tree, match, "A\x01").error()), "Invalid rule target");
  EXPECT_EQ(zh(build_singbox_route_rule(tree, match, "DIRECT").error()), "缺少 outbounds");
  // From here on the key exists but holds text, which moves the DIRECT refusal on to the next
  // message.
  tree.set("outbounds", "x");
  EXPECT_EQ(zh(build_singbox_route_rule(tree, match, "DIRECT").error()), "outbounds 必须为列表");
  // The builder does not check that a target exists: that is the caller's business.
  const auto rule = build_singbox_route_rule(tree, match, "Elsewhere");
  ASSERT_TRUE(rule);
  ASSERT_NE(rule->find("outbound"), nullptr);
  EXPECT_EQ(*rule->find("outbound"), yaml::Value("Elsewhere"));
  // `outbounds` is still the text set above: only a DIRECT target reads or changes it, so the bad
  // value did not stop this rule.
  EXPECT_EQ(*tree.find("outbounds"), yaml::Value("x"));
}

// A "DIRECT" target adds the direct outbound only where none is tagged so; a node that is not a
// mapping or whose tag is not text does not count.
TEST(BuildSingboxRouteRule, DirectOutboundAddedOnlyWhenMissing) {
  const yaml::Value match = *yaml::read(R"({"domain":["a.com"]})");
  // The numbers are the sizes after both calls. The second case starts with two entries that do
  // not count, a bare string and a tag that is a list, so one is added and three remain. In the
  // last case the block outbound has the tag, so nothing is added and the size stays at two.
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"outbounds":[]})", 1},
      {R"({"outbounds":["DIRECT",{"tag":["DIRECT"]}]})", 3},
      {R"({"outbounds":[{"type":"direct","tag":"DIRECT"}]})", 1},
      {R"({"outbounds":[{"type":"block","tag":"DIRECT"},{"tag":"x"}]})", 2},
  };
  for (const auto& [config, count] : cases) {
    yaml::Value tree = *yaml::read(config);
    ASSERT_TRUE(build_singbox_route_rule(tree, match, "DIRECT")) << config;
    EXPECT_TRUE(build_singbox_route_rule(tree, match, "DIRECT")) << config;  // a second time adds nothing more
    const auto& outbounds = tree.find("outbounds")->items();
    ASSERT_EQ(outbounds.size(), count) << config;
    // Compares the whole tag value, so the entry whose tag is a list holding "DIRECT" cannot
    // satisfy the search.
    EXPECT_NE(std::find_if(outbounds.begin(), outbounds.end(),
                           [](const yaml::Value& o) {
                             const yaml::Value* tag = o.find("tag");
                             return tag && *tag == yaml::Value("DIRECT");
                           }),
              outbounds.end())
        << config;
  }
}

}  // namespace
}  // namespace velmoran::core::rules
