// test-label: singbox
// Policy-group conversion: the outbound each accepted group becomes, and what refuses a group.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/singbox_convert/groups.h"
#include "core/singbox_convert/test_support.h"

namespace velmoran::core::singbox {
namespace {

using testing::compact;

// Nodes C, B and A, in that order, ahead of the groups of each case.
constexpr const char* kNodes =
    "proxies: [{name: C, type: socks5, server: s, port: 1}, {name: B, type: socks5, server: s, port: 1}, "
    "{name: A, type: socks5, server: s, port: 1}]\n";

// The outbound of the first group of the case.
std::string first_group(const char* groups) {
  // The case text lands inside a YAML list, so one case may hold several groups separated by
  // commas. It is an argument and not the format string, which is why its braces are written
  // singly.
  auto doc = testing::document(fmt::format("{}proxy-groups: [{}]", kNodes, groups));
  // A document without outbounds gives an empty string, which equals none of the expected objects,
  // so such a case fails as an ordinary mismatch.
  if (!doc.contains("outbounds")) return {};
  // The three nodes take positions 0 to 2, which puts the first group at 3. Adding or removing a
  // node in kNodes means changing this index.
  return compact(doc["outbounds"][3]);
}

// Each outbound is compared as one whole string, so a surplus or missing key fails as surely as a
// wrong value. The expected texts list their keys alphabetically, not in the order in which the
// builders put them.
TEST(GroupConversion, AcceptedGroups) {
  struct Case {
    const char* groups;
    const char* outbound;
  };
  // The url-test cases sit on the edges of the accepted ranges: tolerance 1 and 65535, interval 0,
  // 1800 and 9223372036. Interval 0 comes out as `300s`, and 1800 is the largest interval here
  // that brings no idle_timeout. The case with `default-selected: 5` shows that a url-test group
  // never looks at that field, whereas selector would refuse a value that is not a string.
  const Case cases[] = {
      // select: the first member is the default
      {"{name: G, type: select, proxies: [B, DIRECT]}",
       R"({"default":"B","outbounds":["B","DIRECT"],"tag":"G","type":"selector"})"},
      // default-selected names a member, or nobody (then the first member)
      {"{name: G, type: select, proxies: [B, A], default-selected: A}",
       R"({"default":"A","outbounds":["B","A"],"tag":"G","type":"selector"})"},
      {"{name: G, type: select, proxies: [B, A], default-selected: Z}",
       R"({"default":"B","outbounds":["B","A"],"tag":"G","type":"selector"})"},
      // include-all-proxies appends every node in byte order, repeats kept
      {"{name: G, type: select, proxies: [A], include-all-proxies: true}",
       R"({"default":"A","outbounds":["A","A","B","C"],"tag":"G","type":"selector"})"},
      // what a select group may carry without changing its meaning; a member defined further down
      {"{name: G, type: select, proxies: [H], url: 'https://www.gstatic.com/generate_204', interval: 0, tolerance: 50, "
       "lazy: true, expected-status: '*', filter: HK, timeout: 0, max-failed-times: null, empty-fallback: COMPATIBLE, "
       "exclude-filter: '', include-all-providers: 0, hidden: true, icon: x}, {name: H, type: select, proxies: [A]}",
       R"({"default":"H","outbounds":["H"],"tag":"G","type":"selector"})"},
      {"{name: G, type: select, proxies: [A], url: '', expected-status: '  ', include-all-providers: false}",
       R"({"default":"A","outbounds":["A"],"tag":"G","type":"selector"})"},
      // url-test: defaults, and idle_timeout only past 1800 s
      {"{name: U, type: url-test, proxies: [A, B], tolerance: 50}",
       R"({"interval":"300s","outbounds":["A","B"],"tag":"U","tolerance":50,"type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"{name: U, type: url-test, proxies: [A], tolerance: 65535, interval: 0, url: 'http://cp.example/generate_204', "
       "default-selected: 5}",
       R"({"interval":"300s","outbounds":["A"],"tag":"U","tolerance":65535,"type":"urltest","url":"http://cp.example/generate_204"})"},
      {"{name: U, type: url-test, proxies: [A], tolerance: 1, interval: 1800}",
       R"({"interval":"1800s","outbounds":["A"],"tag":"U","tolerance":1,"type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"{name: U, type: url-test, proxies: [A], tolerance: 1, interval: 3600}",
       R"({"idle_timeout":"3600s","interval":"3600s","outbounds":["A"],"tag":"U","tolerance":1,"type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"{name: U, type: url-test, proxies: [A], tolerance: 1, interval: 9223372036}",
       R"({"idle_timeout":"9223372036s","interval":"9223372036s","outbounds":["A"],"tag":"U","tolerance":1,"type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion line, so the trace is what names the failing group. EXPECT_EQ
    // does not stop the loop, and one run reports every mismatch.
    SCOPED_TRACE(c.groups);
    EXPECT_EQ(first_group(c.groups), c.outbound);
  }
}

// Z names Y before Y is defined, so this passes only if the set of known names is complete before
// the first group is converted. The nodes keep their profile order C, B, A here, unlike the byte
// order that include-all-proxies uses for members.
TEST(GroupConversion, GroupsFollowTheNodesInProfileOrder) {
  // Here the groups are part of the format string itself, so their braces are doubled; the single
  // pair at the start receives kNodes.
  auto doc = testing::document(fmt::format(
      "{}proxy-groups: [{{name: Z, type: select, proxies: [Y]}}, {{name: Y, type: select, proxies: [A]}}]", kNodes));
  std::vector<std::string> tags;
  for (const auto& o : doc["outbounds"]) tags.push_back(o["tag"].get<std::string>());
  // Comparing the full list fixes the order and also shows that DIRECT comes last and that no
  // other outbound is added.
  EXPECT_EQ(tags, (std::vector<std::string>{"C", "B", "A", "Z", "Y", "DIRECT"}));
}

// Whole messages are compared, so rewording a text or moving a check in the conversion shows up
// here. Where a group has several faults, the expected message tells which check must run first.
TEST(GroupConversion, FirstRefusalWins) {
  struct Case {
    const char* groups;
    const char* message;
  };
  // Tolerance '50' and 1.5 give no integer, while -1 and 70000 are integers out of range; all four
  // must end in the same kind of message. Interval 9223372037 is one past the largest accepted
  // value. The interval cases carry `tolerance: 5` because urltest checks tolerance first and
  // would otherwise refuse them for that. The `relay` group has neither members nor a supported
  // type, and the missing members are what is reported. `direct` is refused although `DIRECT` is
  // accepted as a member elsewhere, so the case of a name counts.
  const Case cases[] = {
      // both undeclared keys refuse; the first in key order is reported
      {"{name: G, type: select, proxies: [A], timeout: 5000, max-failed-times: 3}",
       "Policy group \"G\" field `max-failed-times = 3` has no sing-box equivalent (sing-box policy groups have no "
       "max-failed-times field); keep using mihomo or edit the profile"},
      // a number written as text is not the integer 0
      {"{name: G, type: select, proxies: [A], max-failed-times: '0'}",
       "Policy group \"G\" field `max-failed-times = \"0\"` has no sing-box equivalent (sing-box policy groups have no "
       "max-failed-times field); keep using mihomo or edit the profile"},
      {"{name: G, type: select, proxies: [A], expected-status: 200}",
       "Policy group \"G\" field `expected-status = 200` has no sing-box equivalent (sing-box urltest has no "
       "expected-status health check field); keep using mihomo or edit the profile"},
      {"{name: G, type: select, proxies: [A], include-all-providers: true}",
       "Policy group \"G\" field `include-all-providers = true` has no sing-box equivalent (converter cannot expand "
       "proxy providers); keep using mihomo or edit the profile"},
      {"{name: G, type: select, proxies: [A], exclude-type: Http}",
       "Policy group \"G\" field `exclude-type = \"Http\"` has no sing-box equivalent (converter cannot preserve "
       "member "
       "exclusion filters); keep using mihomo or edit the profile"},
      // `use` is checked before everything else
      {"{name: G, type: fallback, use: [p1, p2], include-all: true}",
       "Policy group \"G\" field `use = p1,p2` has no sing-box equivalent (proxy providers are outside the conversion "
       "model; member set cannot be expanded equivalently); keep using mihomo or edit the profile"},
      // member checks come before the type
      {"{name: G, type: relay}", "Policy group \"G\" has no members"},
      {"{name: G, type: select, proxies: [A, REJECT]}", "Policy group \"G\" references unknown member \"REJECT\""},
      {"{name: G, type: select, proxies: [direct]}", "Policy group \"G\" references unknown member \"direct\""},
      {"{name: G, type: url-test, proxies: [A], tolerance: '50'}",
       "Policy group \"G\" has invalid tolerance=\"50\": must be an integer in 0..65535 ms"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 70000}",
       "Policy group \"G\" has invalid tolerance=70000: must be an integer in 0..65535 ms"},
      {"{name: G, type: url-test, proxies: [A], tolerance: -1}",
       "Policy group \"G\" has invalid tolerance=-1: must be an integer in 0..65535 ms"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 1.5}",
       "Policy group \"G\" has invalid tolerance=1.5: must be an integer in 0..65535 ms"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 5, interval: 9223372037}",
       "Policy group \"G\" has invalid interval=9223372037: must be an integer in 0..9223372036 seconds"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 5, interval: '300'}",
       "Policy group \"G\" has invalid interval=\"300\": must be an integer in 0..9223372036 seconds"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 5, interval: -1}",
       "Policy group \"G\" has invalid interval=-1: must be an integer in 0..9223372036 seconds"},
      {"{name: G, type: Select, proxies: [A]}", "Unsupported proxy type: group type Select"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    // The nodes are put in front so that member A is known; without them, cases aimed at the type,
    // tolerance or interval would stop earlier at the unknown-member check.
    EXPECT_EQ(testing::refusal(fmt::format("{}proxy-groups: [{}]", kNodes, c.groups)), c.message);
  }
}

}  // namespace
}  // namespace velmoran::core::singbox
