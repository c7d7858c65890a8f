// test-label: rules
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/test_support.h"
#include "core/user_rules/process_rules.h"

namespace velmoran::core::rules {
namespace {

using test_support::en;
using test_support::zh;

// Collects the lines an injection writes, one entry per call of the sink. The sink holds this
// object's address, so the Capture must stay in place for as long as the sink may be called.
struct Capture {
  std::vector<std::string> lines;
  DropLineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Gives all rules the same id, so the expectations below rest on process and target alone.
ProcessRule pr(std::string process, std::string target) { return {"id", std::move(process), std::move(target)}; }

// Eleven rules go in, five come out in input order and six are counted as dropped. DIRECT and
// REJECT are kept although `known` lists neither.
TEST(ProcessRuleFilter, KeepsOnlyUsableRulesInOrder) {
  const text::NameList known = {"Proxy", "direct"};
  // Target names are compared with case: "direct" is listed and stays, "Direct" is not and goes.
  // The other five drops are a blank process, a comma in the process, a comma in the target, an
  // unknown target and a process of 129 characters.
  const std::vector<ProcessRule> rules = {
      pr("curl", "Proxy"),   pr("curl", "DIRECT"),
      pr("x", "REJECT"),     pr("y", "direct"),
      pr("z", "Direct"),     pr(" ", "Proxy"),
      pr("a,b", "Proxy"),    pr("w", "Pro,xy"),
      pr("v", "Gone"),       pr(std::string(129, 'p'), "Proxy"),
      pr(" curl ", "Proxy"),
  };
  const auto f = filter_process_rules(rules, known);
  using P = std::pair<std::string, std::string>;
  // Rules are not merged by process, so curl stays twice with its two targets. " curl " is kept
  // with its spaces: blank text is refused, but padding is not trimmed away.
  EXPECT_EQ(f.kept, (std::vector<P>{
                        {"curl", "Proxy"}, {"curl", "DIRECT"}, {"x", "REJECT"}, {"y", "direct"}, {" curl ", "Proxy"}}));
  EXPECT_EQ(f.dropped, 6u);
}

TEST(ProcessRulesClash, RulesGoFirstAndDocumentKeepsItsOrder) {
  const char* config =
      "proxies:\n  - name: node\n    type: ss\nrules:\n  - DOMAIN,a.com,G\n  - GEOIP,CN,DIRECT\n"
      "  - MATCH,G\nproxy-groups:\n  - name: G\n    type: select\n    proxies: [node]\n";
  Capture cap;
  // G is a group and DIRECT is built in, so two lines are added. The rule for ssh aims at a name
  // found only under `proxies`, which does not count as a target in the Clash form.
  const auto out = inject_process_rules_clash(
      config, std::vector<ProcessRule>{pr("Telegram", "G"), pr("curl", "DIRECT"), pr("ssh", "node")}, cap.sink());
  ASSERT_TRUE(out) << en(out.error());
  // The document is parsed and written anew: `rules` keeps its place before `proxy-groups`, while
  // the inline list `[node]` comes back in block form.
  EXPECT_EQ(
      *out,
      "proxies:\n  - name: node\n    type: ss\nrules:\n  - PROCESS-NAME,Telegram,G\n  - PROCESS-NAME,curl,DIRECT\n"
      "  - DOMAIN,a.com,G\n  - GEOIP,CN,DIRECT\n  - MATCH,G\nproxy-groups:\n  - name: G\n    type: select\n"
      "    proxies:\n      - node\n");
  // A node is no group: its rule is dropped and counted.
  EXPECT_EQ(cap.lines, (std::vector<std::string>{"process rules: 1 rule(s) dropped, target group no longer exists\n"}));
}

TEST(ProcessRulesClash, EdgeCasesOfTheDocument) {
  // One capture serves the whole test, so the check of the written line looks at the last entry.
  Capture cap;
  // An empty list returns the input untouched, even when it is not YAML.
  EXPECT_EQ(*inject_process_rules_clash("a: [", {}, cap.sink()), "a: [");
  // Every rule dropped: the line is written and the input comes back byte for byte.
  const char* keep = "# comment\nb: 1\n";
  EXPECT_EQ(*inject_process_rules_clash(keep, std::vector<ProcessRule>{pr("a", "X"), pr("b", "Y")}, cap.sink()), keep);
  EXPECT_EQ(cap.lines.back(), "process rules: 2 rule(s) dropped, target group no longer exists\n");
  // No rules key: added after the last key. A rules value that is not a list is refused.
  EXPECT_EQ(*inject_process_rules_clash("b: 1\na: 2\n", std::vector<ProcessRule>{pr("p", "REJECT")}, cap.sink()),
            "b: 1\na: 2\nrules:\n  - PROCESS-NAME,p,REJECT\n");
  // `rules:` without a value reads as null, which is not a list. It is refused and not treated
  // like a missing key.
  EXPECT_EQ(
      en(inject_process_rules_clash("rules:\nz: 1\n", std::vector<ProcessRule>{pr("p", "DIRECT")}, cap.sink()).error()),
      "rules must be a list");
  // A top level that is not a mapping gives no known names and becomes a mapping with only rules.
  EXPECT_EQ(*inject_process_rules_clash("", std::vector<ProcessRule>{pr("p", "DIRECT")}, cap.sink()),
            "rules:\n  - PROCESS-NAME,p,DIRECT\n");
  // The same broken text that passed through with an empty list fails here, because one rule is
  // enough to make the injection parse it.
  EXPECT_FALSE(inject_process_rules_clash("a: [", std::vector<ProcessRule>{pr("p", "DIRECT")}, cap.sink()));
}

// In the sing-box form a node's outbound tag is a valid target, unlike in the Clash form, so the
// rule for curl is kept. The rule for "gone" is dropped and counted.
TEST(ProcessRulesSingbox, NodeTagsCountAndRulesLeadTheRoute) {
  const char* config =
      R"({"outbounds":[{"type":"vmess","tag":"node"},{"type":"selector","tag":"G","outbounds":["node"]}],
                          "route":{"rules":[{"protocol":"dns","action":"hijack-dns"}],"final":"G"}})";
  Capture cap;
  const auto out = inject_process_rules_singbox(
      config, std::vector<ProcessRule>{pr("curl", "node"), pr("app", "DIRECT"), pr("old", "gone")}, cap.sink());
  ASSERT_TRUE(out) << en(out.error());
  // Object keys come out in alphabetical order, while lists keep theirs: the two process rules in
  // input order, then the profile's dns rule. The DIRECT outbound is appended because no outbound
  // carried that tag.
  EXPECT_EQ(
      *out,
      R"({"outbounds":[{"tag":"node","type":"vmess"},{"outbounds":["node"],"tag":"G","type":"selector"},)"
      R"({"tag":"DIRECT","type":"direct"}],"route":{"final":"G","rules":[)"
      R"({"mode":"and","outbound":"node","rules":[{"process_name":["curl"]},{"clash_mode":"direct","invert":true},)"
      R"({"clash_mode":"global","invert":true}],"type":"logical"},)"
      R"({"mode":"and","outbound":"DIRECT","rules":[{"process_name":["app"]},{"clash_mode":"direct","invert":true},)"
      R"({"clash_mode":"global","invert":true}],"type":"logical"},)"
      R"({"action":"hijack-dns","protocol":"dns"}]}})");
  EXPECT_EQ(cap.lines,
            (std::vector<std::string>{"process rules: 1 rule(s) dropped, target outbound no longer exists\n"}));
}

TEST(ProcessRulesSingbox, Refusals) {
  Capture cap;
  const std::vector<ProcessRule> direct = {pr("p", "DIRECT")};
  // This configuration lacks `outbounds` too, yet the answer names the route: the shape of the
  // route is checked before the DIRECT outbound is needed.
  EXPECT_EQ(en(inject_process_rules_singbox(R"({"route":[]})", direct, cap.sink()).error()), "route must be an object");
  EXPECT_EQ(en(inject_process_rules_singbox("[]", direct, cap.sink()).error()), "route must be an object");
  EXPECT_EQ(zh(inject_process_rules_singbox("{}", direct, cap.sink()).error()), "缺少 outbounds");
  EXPECT_FALSE(inject_process_rules_singbox("{} // comment", direct, cap.sink()));
  // A rules value that is not a list is refused; without route: a route with only the process rules.
  EXPECT_EQ(en(inject_process_rules_singbox(R"({"outbounds":[],"route":{"rules":7}})",
                                            std::vector<ProcessRule>{pr("p", "REJECT")}, cap.sink())
                   .error()),
            "rules must be a list");
  // A REJECT rule needs no outbound, so the empty list is enough here.
  const auto out =
      inject_process_rules_singbox(R"({"outbounds":[]})", std::vector<ProcessRule>{pr("p", "REJECT")}, cap.sink());
  ASSERT_TRUE(out);
  EXPECT_EQ(nlohmann::json::parse(*out)["route"]["rules"].size(), 1u);
  // DIRECT and REJECT are accepted without being defined in the configuration, so none of the
  // calls above reported a dropped rule.
  EXPECT_TRUE(cap.lines.empty());
}

}  // namespace
}  // namespace velmoran::core::rules
