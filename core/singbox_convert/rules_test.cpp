// test-label: singbox
// Rule conversion through whole profiles: route rules, the route's final outbound, rule errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/singbox_convert/test_support.h"

namespace velmoran::core::singbox {
namespace {

using testing::compact;

// A format string: doubled braces come out as single ones, and the lone {} receives the YAML list
// of rules. The node Proxy and the group Auto make both kinds of name available as rule targets;
// any other target except DIRECT and REJECT is undefined. A single brace added to the profile
// would be taken for a placeholder.
constexpr const char* kProfile =
    "proxies: [{{name: Proxy, type: socks5, server: s, port: 1}}]\n"
    "proxy-groups: [{{name: Auto, type: select, proxies: [Proxy]}}]\n"
    "rules: {}\n";

// Compares the route rules as compact JSON text, so the order of keys matters. The expected keys
// are in alphabetical order, not in the order the conversion puts them: a reject rule gets its
// condition first, yet "action" stands before "domain_keyword" here.
TEST(RuleConversion, RulesBecomeRouteRulesOneForOne) {
  struct Case {
    const char* rules;
    const char* route_rules;
    // Stays "DIRECT" both without a MATCH and when MATCH rejects; in the latter case the rejection
    // shows in `route_rules`.
    const char* final_tag;
  };
  // An empty list and null give the same result, unlike `proxies` and `proxy-groups`, where null
  // is refused. Payloads keep their case and are not verified ("Example.COM", "not-an-address"),
  // but geo codes are lowered: CN gives "geoip-cn". Ports become numbers, so "+80" turns into 80.
  const Case cases[] = {
      {"[]", "[]", "DIRECT"},
      {"null", "[]", "DIRECT"},
      {"['DOMAIN-SUFFIX, lan , Proxy']", R"([{"domain_suffix":["lan"],"outbound":"Proxy"}])", "DIRECT"},
      // An IP rule that resolves a name gets the resolve step before it, once; no-resolve needs none.
      {"['DOMAIN,Example.COM,Auto', 'DOMAIN-KEYWORD,ads,REJECT', 'IP-CIDR,10.0.0.0/8,DIRECT', "
       "'IP-CIDR6,not-an-address,DIRECT', 'PROCESS-NAME,Some App,Proxy']",
       R"([{"domain":["Example.COM"],"outbound":"Auto"},{"action":"reject","domain_keyword":["ads"]},{"action":"resolve"},)"
       R"({"ip_cidr":["10.0.0.0/8"],"outbound":"DIRECT"},{"ip_cidr":["not-an-address"],"outbound":"DIRECT"},)"
       R"({"outbound":"Proxy","process_name":["Some App"]}])",
       "DIRECT"},
      {"['IP-CIDR,10.0.0.0/8,DIRECT,no-resolve', 'IP-CIDR6, fc00::/7 ,DIRECT, no-resolve ', "
       "'GEOIP,CN,Proxy,no-resolve']",
       R"([{"ip_cidr":["10.0.0.0/8"],"outbound":"DIRECT"},{"ip_cidr":["fc00::/7"],"outbound":"DIRECT"},)"
       R"({"outbound":"Proxy","rule_set":["geoip-cn"]}])",
       "DIRECT"},
      {"['IP-CIDR,10.0.0.0/8,DIRECT,no-resolve', 'GEOIP,CN,Proxy', 'IP-CIDR,1.0.0.0/8,DIRECT']",
       R"([{"ip_cidr":["10.0.0.0/8"],"outbound":"DIRECT"},{"action":"resolve"},{"outbound":"Proxy","rule_set":["geoip-cn"]},)"
       R"({"ip_cidr":["1.0.0.0/8"],"outbound":"DIRECT"}])",
       "DIRECT"},
      {"['GEOSITE,category-ads-all@cn,REJECT', 'GEOIP,CN,Proxy']",
       R"([{"action":"reject","rule_set":["geosite-category-ads-all@cn"]},{"action":"resolve"},{"outbound":"Proxy","rule_set":["geoip-cn"]}])",
       "DIRECT"},
      {"['DST-PORT,443,Proxy', 'DST-PORT,+80,DIRECT', 'DST-PORT,0,DIRECT']",
       R"([{"outbound":"Proxy","port":[443]},{"outbound":"DIRECT","port":[80]},{"outbound":"DIRECT","port":[0]}])",
       "DIRECT"},
      {"['DOMAIN,a,DIRECT', 'MATCH,Proxy']", R"([{"domain":["a"],"outbound":"DIRECT"}])", "Proxy"},
      {"['MATCH, REJECT ']", R"([{"action":"reject"}])", "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    auto doc = testing::document(fmt::format(kProfile, c.rules));
    EXPECT_EQ(compact(doc["route"]["rules"]), c.route_rules);
    EXPECT_EQ(doc["route"]["final"], c.final_tag);
  }
}

// Fixes the position, counted from 1, and also which fault is reported when an entry has several.
TEST(RuleConversion, RuleErrorsNameThePosition) {
  struct Case {
    const char* rules;
    const char* message;
  };
  // `[FOO]` reports a missing target and not an unknown type, because the type is looked up last;
  // the rows for unsupported types therefore carry a payload and a known target. Names are
  // case-sensitive: "direct" is an undefined target and "domain" an unsupported type. 'DOMAIN,lan,
  // ' has a third field, but it is empty once trimmed and counts as missing.
  const Case cases[] = {
      // every entry is tested to be a string before any rule is converted
      {"[FOO, 5]", "Parse failed: rules entry 2: expected string rule, got number"},
      {"['DOMAIN,a,DIRECT', {a: 1}]", "Parse failed: rules entry 2: expected string rule, got object"},
      {"[[x]]", "Parse failed: rules entry 1: expected string rule, got array"},
      {"[null]", "Parse failed: rules entry 1: expected string rule, got null"},
      {"[true]", "Parse failed: rules entry 1: expected string rule, got bool"},
      {"[' ,lan,DIRECT']", "Parse failed: rules entry 1: missing rule type"},
      {"[FOO]", "Parse failed: rules entry 1: missing target outbound"},
      {"['DOMAIN,lan']", "Parse failed: rules entry 1: missing target outbound"},
      {"['DOMAIN,lan, ']", "Parse failed: rules entry 1: missing target outbound"},
      {"[MATCH]", "Parse failed: rules entry 1: missing target outbound"},
      {"['DOMAIN,,Proxy']", "Parse failed: rules entry 1: missing rule payload"},
      {"['DOMAIN,lan,direct']", "Parse failed: rules entry 1: target outbound is not defined"},
      {"['DOMAIN,lan,Nowhere']", "Parse failed: rules entry 1: target outbound is not defined"},
      {"['DOMAIN,lan,DIRECT,no-resolve']",
       "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)"},
      {"['IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,x']",
       "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)"},
      {"['IP-CIDR,10.0.0.0/8,DIRECT,src']",
       "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)"},
      {"['DOMAIN,lan,Proxy,']",
       "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)"},
      {"['MATCH,Proxy,x']", "Parse failed: rules entry 1: contains unsupported extra parameters (such as no-resolve)"},
      {"['MATCH,Proxy', 'DOMAIN,a,DIRECT']", "Parse failed: rules entry 1: MATCH must appear only once and at the end"},
      {"['MATCH,Proxy', 'MATCH,DIRECT']", "Parse failed: rules entry 1: MATCH must appear only once and at the end"},
      {"['DOMAIN,a,DIRECT', 'RULE-SET,ads,REJECT']", "Unsupported rule type: rules entry 2"},
      {"['SRC-IP-CIDR,10.0.0.0/8,DIRECT']", "Unsupported rule type: rules entry 1"},
      {"['NETWORK,udp,DIRECT']", "Unsupported rule type: rules entry 1"},
      {"['domain,lan,Proxy']", "Unsupported rule type: rules entry 1"},
      {"['GEOSITE,geolocation.cn,Proxy']", "Parse failed: rules entry 1: invalid GEOSITE payload"},
      {"['GEOSITE,-cn,Proxy']", "Parse failed: rules entry 1: invalid GEOSITE payload"},
      {"['GEOIP,c!n,Proxy']", "Parse failed: rules entry 1: invalid GEOIP payload"},
      {"['DST-PORT,80-443,Proxy']", "Parse failed: rules entry 1: invalid DST-PORT port"},
      {"['DST-PORT,65536,Proxy']", "Parse failed: rules entry 1: invalid DST-PORT port"},
      {"['DST-PORT,https,Proxy']", "Parse failed: rules entry 1: invalid DST-PORT port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // Only the English text is compared here, which is enough to tell the faults apart.
    EXPECT_EQ(testing::refusal(fmt::format(kProfile, c.rules)), c.message);
  }
}

// Tries both sides of each limit: 64 and 128 characters are accepted, 65 and 129 are refused.
TEST(RuleConversion, GeoCodeLengthLimits) {
  const std::string ip64(64, 'a');
  const std::string site128(128, 'a');
  // The inner format puts the codes into the list, and the outer one puts the list into the
  // profile. The GEOSITE rule is at index 2 because the GEOIP rule without no-resolve takes index
  // 1 and its resolve step index 0.
  auto doc =
      testing::document(fmt::format(kProfile, fmt::format("['GEOIP,{},DIRECT', 'GEOSITE,{},DIRECT']", ip64, site128)));
  // The resolve step stands before the GEOIP rule.
  EXPECT_EQ(doc["route"]["rules"][2]["rule_set"][0], "geosite-" + site128);
  // The extra 'a' after the placeholder makes the code 65 characters long, all of them allowed, so
  // nothing but the length can cause the refusal.
  EXPECT_EQ(testing::refusal(fmt::format(kProfile, fmt::format("['GEOIP,{}a,DIRECT']", ip64))),
            "Parse failed: rules entry 1: invalid GEOIP payload");
  // The same for GEOSITE with 129 characters. The rule stands alone in its list, hence entry 1.
  EXPECT_EQ(testing::refusal(fmt::format(kProfile, fmt::format("['GEOSITE,{}a,DIRECT']", site128))),
            "Parse failed: rules entry 1: invalid GEOSITE payload");
}

}  // namespace
}  // namespace velmoran::core::singbox
