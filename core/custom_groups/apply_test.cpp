// test-label: rules
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/custom_groups/apply.h"
#include "core/custom_groups/test_support.h"

namespace velmoran::core::groups {
namespace {

using namespace test_support;

// Groups of several profiles may be mixed in one store; the profile id passed to the call picks
// those that apply. Flags are off unless a test asks for them.
StoreSchema store_with(std::vector<Group> groups, bool flag_emoji = false) {
  StoreSchema s;
  s.custom_groups = std::move(groups);
  s.engine.flag_emoji = flag_emoji;
  return s;
}

// The leading comment and the one-line entries do not survive a rewrite, so comparing with this
// text shows whether the YAML writer ran.
constexpr const char* kClash = R"(# subscription
proxies:
  - {name: A, type: ss, server: a.example, port: 1}
  - {name: B, type: ss, server: b.example, port: 2}
  - {name: C, type: ss, server: c.example, port: 3}
proxy-groups:
  - {name: Sub, type: select, proxies: [A, B]}
rules:
  - MATCH,Sub
)";

TEST(ApplyCustomGroups, WithoutGroupsTheTextIsNotRead) {
  // The store's one group belongs to p2 while p1 is rendered, and flags are off. The broken YAML
  // must therefore come back as it is and without an error.
  const auto out = apply_custom_groups("not: [yaml", "p1", store_with({explicit_group("g", "p2", "G", {"A"})}), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "not: [yaml");
  EXPECT_TRUE(out->report.empty());
}

TEST(ApplyCustomGroups, ClashGroupsFollowTheSubscriptionGroupsWithTheirReport) {
  // One group for each outcome: g1 loses one member, g2 is a filter without a match, g3 loses its
  // whole list, g4 is a url-test filled by a filter, and g5 belongs to another profile. The filter
  // "b" finds node B because case is ignored.
  const auto store = store_with({
      explicit_group("g1", "p1", "Pick", {"A", "Gone", "C"}),
      filter_group("g2", "p1", "None", "zz"),
      explicit_group("g3", "p1", "AllGone", {"X", "Y"}),
      url_test(filter_group("g4", "p1", "Auto", "b"), "https://t.example/204", 300, 50),
      explicit_group("g5", "p2", "Elsewhere", {"Q"}),
  });
  const auto out = apply_custom_groups(kClash, "p1", store, false);
  ASSERT_TRUE(out) << en(out.error().message);
  // The subscription's key order is kept; the custom groups follow its own groups.
  EXPECT_EQ(out->text, R"(proxies:
  - name: A
    type: ss
    server: a.example
    port: 1
  - name: B
    type: ss
    server: b.example
    port: 2
  - name: C
    type: ss
    server: c.example
    port: 3
proxy-groups:
  - name: Sub
    type: select
    proxies:
      - A
      - B
  - name: Pick
    type: select
    proxies:
      - A
      - C
  - name: Auto
    type: url-test
    proxies:
      - B
    url: https://t.example/204
    interval: 300
    tolerance: 50
rules:
  - MATCH,Sub
)");
  // The entries follow the store's order. g4 lost nothing and g5 is not part of this profile, so
  // neither appears; g2 is skipped with no missing names because a filter names no nodes.
  const std::vector<GroupDegradation> report = {
      {"g1", "Pick", {"Gone"}, false},
      {"g2", "None", {}, true},
      {"g3", "AllGone", {"X", "Y"}, true},
  };
  EXPECT_EQ(out->report, report);
}

TEST(ApplyCustomGroups, NothingWrittenKeepsTheBytes) {
  const auto out = apply_custom_groups(kClash, "p1", store_with({filter_group("g", "p1", "F", "zz")}), false);
  ASSERT_TRUE(out);
  // Equality down to the comment line proves that a skipped group does not cause a rewrite, though
  // it is still reported.
  EXPECT_EQ(out->text, kClash);
  EXPECT_EQ(out->report, (std::vector<GroupDegradation>{{"g", "F", {}, true}}));
}

TEST(ApplyCustomGroups, ProxyGroupsCreatedOrRefused) {
  // One store serves both halves, so the different results come from the configuration alone: the
  // first text has no `proxy-groups`, the second has the key without a value.
  const auto store = store_with({explicit_group("g", "p1", "G", {"A"})});
  const auto created = apply_custom_groups("proxies:\n  - {name: A}\n", "p1", store, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->text,
            "proxies:\n  - name: A\nproxy-groups:\n  - name: G\n    type: select\n    proxies:\n      - A\n");
  // The empty key reads as a null value. It passes the name check, where it counts as a list with
  // no groups, and is refused only when the group is about to be appended.
  const auto refused = apply_custom_groups("proxies:\n  - {name: A}\nproxy-groups:\n", "p1", store, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (GroupApplyError{GroupApplyError::Kind::message, texts::invalid_source_groups()}));
  EXPECT_EQ(zh(refused.error().message), "来源策略组格式无效");
}

TEST(ApplyCustomGroups, RefusalsEndTheRender) {
  struct Case {
    const char* config;
    std::vector<Group> groups;
    const char* error;
  };
  // In the first case G alone would be fine, but the reserved name DIRECT beside it refuses the
  // whole profile. The last text is readable and has no `proxies`, so it fails when the candidates
  // are listed.
  const Case cases[] = {
      {kClash,
       {explicit_group("g", "p1", "G", {"A"}), explicit_group("h", "p1", "DIRECT", {"A"})},
       "Invalid or duplicate group identity/name"},
      // A name taken by a node fails even for a group that would be skipped.
      {kClash,
       {filter_group("g", "p1", "C", "zz")},
       "Custom group \"C\" conflicts with a subscription node of the same name; rename the custom group and update "
       "again"},
      {kClash,
       {explicit_group("g", "p1", "Sub", {"A"})},
       "Custom group \"Sub\" conflicts with a subscription group of the same name; rename the custom group and update "
       "again"},
      {"a: [", {explicit_group("g", "p1", "G", {"A"})}, "Invalid source configuration"},
      {"rules: []\n", {explicit_group("g", "p1", "G", {"A"})}, "Only Clash-format inline proxies are supported"},
  };
  for (const auto& c : cases) {
    const auto out = apply_custom_groups(c.config, "p1", store_with(c.groups), false);
    ASSERT_FALSE(out) << c.error;
    // The unreadable text "a: [" also gives the plain message kind here, because the profile has a
    // group; without groups the same text gives `invalid_yaml`.
    EXPECT_EQ(out.error().kind, GroupApplyError::Kind::message);
    EXPECT_EQ(en(out.error().message), c.error);
  }
  // A broken group of another profile does not stop this profile's render.
  const auto other = apply_custom_groups(
      kClash, "p1", store_with({explicit_group("g", "p1", "G", {"A"}), explicit_group("h", "p2", "DIRECT", {"A"})}),
      false);
  // The group named DIRECT now belongs to p2, so it is filtered out before validation and G is
  // written.
  ASSERT_TRUE(other);
  EXPECT_NE(other->text.find("name: G"), std::string::npos);
}

// Of these outbounds only A and B are candidates: the second A is a repeat, blk, auto and direct
// have excluded types, one has no type, and REJECT is a reserved name in spite of its node type.
constexpr const char* kNative = R"({
  "outbounds": [
    {"type": "vless", "tag": "A"}, {"type": "vless", "tag": "A"}, {"type": "trojan", "tag": "B"},
    {"type": "block", "tag": "blk"}, {"type": "urltest", "tag": "auto"}, {"tag": "untyped"},
    {"type": "direct", "tag": "direct"}, {"type": "ss", "tag": "REJECT"}
  ],
  "route": {"final": "A"}
})";

TEST(ApplyCustomGroups, NativeSingboxOutbounds) {
  // blk exists as an outbound but is no candidate, so it is reported as missing from Fast. The
  // filter "t" meets only the candidates A and B, matches neither, and Ts is skipped.
  const auto store =
      store_with({url_test(explicit_group("g1", "p1", "Fast", {"A", "B", "blk"}), "https://t.example/204", 300, 80),
                  filter_group("g2", "p1", "Ts", "t")},  // "untyped" is no candidate
                 true);                                  // flags never go into native text
  const auto out = apply_custom_groups(kNative, "p1", store, true);
  ASSERT_TRUE(out) << en(out.error().message);
  // The keys come out in alphabetical order because `nlohmann::json` keeps its objects sorted. The
  // repeated A outbound stays in the file, while the group lists it once.
  EXPECT_EQ(
      out->text,
      R"({"outbounds":[{"tag":"A","type":"vless"},{"tag":"A","type":"vless"},{"tag":"B","type":"trojan"},)"
      R"({"tag":"blk","type":"block"},{"tag":"auto","type":"urltest"},{"tag":"untyped"},)"
      R"({"tag":"direct","type":"direct"},{"tag":"REJECT","type":"ss"},)"
      R"({"interval":"300s","outbounds":["A","B"],"tag":"Fast","tolerance":80,"type":"urltest","url":"https://t.example/204"}],)"
      R"("route":{"final":"A"}})");
  EXPECT_EQ(out->report, (std::vector<GroupDegradation>{{"g1", "Fast", {"blk"}, false}, {"g2", "Ts", {}, true}}));
}

TEST(ApplyCustomGroups, NativeRefusals) {
  // auto cannot be a member because of its `urltest` type, yet its tag is still taken, so a group
  // may not use the name.
  const auto g = store_with({explicit_group("g", "p1", "auto", {"A"})});
  EXPECT_EQ(
      en(apply_custom_groups(kNative, "p1", g, true).error().message),
      "Custom group \"auto\" conflicts with a native sing-box outbound; rename the custom group and update again");
  EXPECT_EQ(zh(apply_custom_groups(kNative, "p1", g, true).error().message),
            "自定义组「auto」与原生 sing-box 出站重名，请修改自定义组名称后重新更新");
  const auto h = store_with({explicit_group("g", "p1", "G", {"A"})});
  // Three shapes are refused: `outbounds` that is an object, `route` that is an array, and a top
  // level that is no object.
  for (const char* bad : {R"({"outbounds":{}})", R"({"outbounds":[],"route":[]})", "[]"})
    EXPECT_EQ(en(apply_custom_groups(bad, "p1", h, true).error().message),
              "Native sing-box config has no outbounds array or route object")
        << bad;
}

TEST(ApplyCustomGroups, FlagEmojiRunsLastAndTheNamesAreCheckedAgain) {
  const char* config = "proxies:\n  - {name: HK 1}\n  - {name: JP 1}\n";
  // Without groups the flags are still added; the members of custom groups follow the new names.
  const auto plain = apply_custom_groups(config, "p1", store_with({}, true), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "proxies:\n  - name: 🇭🇰|HK 1\n  - name: 🇯🇵|JP 1\n");
  // The member is stored as HK 1 and is selected before the flags are added, so the expected text
  // has the flagged name both in the node and in the group.
  const auto grouped =
      apply_custom_groups(config, "p1", store_with({explicit_group("g", "p1", "G", {"HK 1"})}, true), false);
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->text,
            "proxies:\n  - name: 🇭🇰|HK 1\n  - name: 🇯🇵|JP 1\nproxy-groups:\n  - name: G\n    type: select\n"
            "    proxies:\n      - 🇭🇰|HK 1\n");
  // A node whose flagged name a subscription group has keeps its name: with or without custom
  // groups, nothing is refused and no custom group is blamed.
  for (const auto& groups : {std::vector<Group>{}, {explicit_group("g", "p1", "G", {"HK 1"})}}) {
    // HK 1 would become the name that the subscription group already has, so it is left alone. The
    // loop runs this once without and once with a custom group.
    const auto taken =
        apply_custom_groups("proxies:\n  - {name: HK 1}\nproxy-groups:\n  - {name: 🇭🇰|HK 1, proxies: [HK 1]}\n", "p1",
                            store_with(groups, true), false);
    ASSERT_TRUE(taken) << en(taken.error().message);
    // Only the start is compared, because the run with a custom group has G after the
    // subscription's own group.
    EXPECT_TRUE(
        taken->text.starts_with("proxies:\n  - name: HK 1\nproxy-groups:\n  - name: 🇭🇰|HK 1\n    proxies:\n"
                                "      - HK 1\n"))
        << taken->text;
  }
  // A group named like an enriched node collides only after the flags are added.
  const auto clash =
      apply_custom_groups(config, "p1", store_with({explicit_group("g", "p1", "🇯🇵|JP 1", {"HK 1"})}, true), false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(en(clash.error().message),
            "Custom group \"🇯🇵|JP 1\" conflicts with a subscription node or group after flag enrichment; rename the "
            "custom group and update again");
  // Of two such groups, the first name in byte order is the one named, whatever the groups' order.
  const auto both = apply_custom_groups(
      config, "p1",
      store_with({explicit_group("g1", "p1", "🇯🇵|JP 1", {"JP 1"}), explicit_group("g2", "p1", "🇭🇰|HK 1", {"JP 1"})},
                 true),
      false);
  ASSERT_FALSE(both);
  // In UTF-8 the first letter of the 🇭🇰 flag ends in byte AD and that of 🇯🇵 in AF, so 🇭🇰|HK 1 is
  // the smaller name although its group is stored second.
  EXPECT_TRUE(en(both.error().message).starts_with("Custom group \"🇭🇰|HK 1\" conflicts")) << en(both.error().message);
  // The filter matches nothing, so this group is never written and the flag step is not told its
  // name. The final count still finds one node with that name where none is allowed.
  const auto skipped =
      apply_custom_groups(config, "p1", store_with({filter_group("g", "p1", "🇯🇵|JP 1", "zz")}, true), false);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(zh(skipped.error().message),
            "旗帜补全后自定义组「🇯🇵|JP 1」与订阅节点或分组重名，请修改自定义组名称后重新更新");
  // A text the flag step cannot read is an invalid-YAML failure.
  const auto bad = apply_custom_groups("a: [", "p1", store_with({}, true), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GroupApplyError::Kind::invalid_yaml);
  // The YAML reader's own words, the same in both languages; the render error frames them.
  EXPECT_FALSE(en(bad.error().message).empty());
  EXPECT_EQ(en(bad.error().message), zh(bad.error().message));
}

}  // namespace
}  // namespace velmoran::core::groups
