// test-label: tray
// The node section: rows, badges, titles and grouping from the state; the merge of a reload; the
// bookkeeping of a latency test; the text measures of the rows.
#include <gtest/gtest.h>

#include "app/tray/node_section.h"

namespace velmoran::app::tray {
namespace {

using namespace std::chrono_literals;

// Reduces a section to its row names in display order, so a grouping test can compare the order
// alone.
std::vector<std::string> names(const TrayMenuData& d) {
  std::vector<std::string> out;
  for (const auto& r : d.rows) out.push_back(r.name);
  return out;
}

TEST(TrayNodeSection, TitleAutoRowAndBadges) {
  TrayNodeState s;
  // An empty state gives the bare title, without the colon that precedes a current node.
  EXPECT_EQ(build_tray_node_section(s, "Nodes", "Current", 0s), (TrayMenuData{"Nodes", {}, false}));

  s.auto_group = "♻️ Auto";
  s.auto_now = "HK 01";
  s.now = "♻️ Auto";
  // The auto group is listed among its own nodes on purpose: seven names give seven rows, where a
  // repeated auto entry would make eight.
  s.nodes = {"♻️ Auto", "HK 01", "JP 02", "US 03", "SG 04", "X 05", "Y 06"};
  s.delays = {{"HK 01", 80}, {"JP 02", 120}};
  // The sample is marked as reviewed, so JP 02 is expected to show the review badge and no ms
  // although its delay of 120 is stored.
  s.samples = {{"JP 02", DelaySample{120, true, "t", 1, 2}}};
  s.failures = {{"US 03", "skipped"}, {"SG 04", "cancelled"}, {"X 05", "controller"}, {"Y 06", "failed"}};
  auto d = build_tray_node_section(s, "Nodes", "Current", 0s);
  EXPECT_EQ(d.title, "Nodes：Auto");
  ASSERT_EQ(d.rows.size(), 7u);  // the auto group's own entry is not repeated
  const auto& auto_row = d.rows[0];
  EXPECT_EQ(auto_row.name, "♻️ Auto");
  EXPECT_EQ(auto_row.label, "Auto");
  EXPECT_EQ(auto_row.current_node, "HK 01");
  EXPECT_EQ(auto_row.badge, "80ms");  // looked up by the url-test group's current node
  EXPECT_EQ(auto_row.ms, 80u);
  EXPECT_TRUE(auto_row.selected);
  // Collected by name, so the badge checks do not depend on where grouping places a row.
  std::map<std::string, std::pair<std::string, std::optional<std::uint64_t>>> badges;
  for (const auto& r : d.rows) badges[r.name] = {r.badge, r.ms};
  EXPECT_EQ(badges["JP 02"].first, "review");
  EXPECT_FALSE(badges["JP 02"].second);
  EXPECT_EQ(badges["US 03"].first, "skip");
  EXPECT_EQ(badges["SG 04"].first, "cancel");
  EXPECT_EQ(badges["X 05"].first, "API");
  EXPECT_EQ(badges["Y 06"].first, "failed");

  // Only the caption switches the badges to Chinese. "API" and the raw failure text "failed" read
  // the same in both languages.
  auto zh = build_tray_node_section(s, "节点选择", "当前", 0s);
  std::map<std::string, std::string> zh_badges;
  for (const auto& r : zh.rows) zh_badges[r.name] = r.badge;
  EXPECT_EQ(zh_badges["JP 02"], "复核");
  EXPECT_EQ(zh_badges["US 03"], "跳过");
  EXPECT_EQ(zh_badges["SG 04"], "取消");
  EXPECT_EQ(zh_badges["X 05"], "API");
  EXPECT_EQ(zh_badges["Y 06"], "failed");

  // With a plain node selected, the title takes its name as it is; the auto group's trimming no
  // longer applies.
  s.now = "HK 01";
  EXPECT_EQ(build_tray_node_section(s, "Nodes", "Current", 0s).title, "Nodes：HK 01");
}

TEST(TrayNodeSection, PendingRowsOnlyWithinTheDisplayWindow) {
  TrayNodeState s;
  s.nodes = {"A", "B"};
  // B already has a delay, which lets the test see it hidden while pending and shown again once
  // the window is over.
  s.delays = {{"B", 5}};
  begin_tray_delay_test(s, 10s);
  auto d = build_tray_node_section(s, "Nodes", "Current", 50s);
  EXPECT_TRUE(d.testing);
  for (const auto& r : d.rows) {
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.badge, "…");
    EXPECT_FALSE(r.ms);
  }
  // A clock reading before the start counts as no time elapsed.
  EXPECT_TRUE(build_tray_node_section(s, "Nodes", "Current", 1s).testing);
  // Started at 10 s, the test has run exactly 120 s here, and the limit itself already counts as
  // outside the window.
  auto stale = build_tray_node_section(s, "Nodes", "Current", 130s);
  EXPECT_FALSE(stale.testing);
  EXPECT_FALSE(stale.rows[0].pending);
  EXPECT_EQ(stale.rows[1].badge, "5ms");
}

TEST(TrayNodeSection, GroupsByFlagThenRegion) {
  TrayNodeState s;
  s.nodes = {"🇭🇰 HK 01", "Japan 02", "🇭🇰 HK 03 | IPLC", "Misc", "russia-us-01", "Tokyo Japan", "🇯🇵 Tokyo"};
  auto d = build_tray_node_section(s, "Nodes", "Current", 0s);
  // The two Hong Kong flags join at the first one's place, and "Tokyo Japan" joins "Japan 02"
  // through the keyword "japan". "🇯🇵 Tokyo" stays apart because a flag key and a region key never
  // match, even for the same country.
  EXPECT_EQ(names(d), (std::vector<std::string>{"🇭🇰 HK 01", "🇭🇰 HK 03 | IPLC", "Japan 02", "Tokyo Japan", "Misc",
                                                "russia-us-01", "🇯🇵 Tokyo"}));
}

TEST(TrayNodeSection, LabelsAndMeasures) {
  EXPECT_EQ(node_label_display("🇭🇰 HK 01   |   IPLC"), "🇭🇰 HK 01 | IPLC");
  EXPECT_EQ(node_label_display("HK 01 | IPLC"), "HK 01 | IPLC");
  EXPECT_EQ(node_label_display("plain"), "plain");
  EXPECT_EQ(trim_auto_group_label("♻️ Auto"), "Auto");
  // A label made up only of skipped characters ends up empty.
  EXPECT_EQ(trim_auto_group_label("♻️ "), "");
  constexpr core::Text<0> word{"中", "E"};
  EXPECT_EQ(localized_text("en", word), "E");
  // The language must match "en" exactly, so a regional form such as "en-US" gets the Chinese
  // text.
  EXPECT_EQ(localized_text("en-US", word), "中");
  // Two wide characters and two narrow ones: 2 + 2 + 1 + 1.
  EXPECT_EQ(display_width("香港ab"), 6u);
  EXPECT_EQ(display_width("🇭🇰🌏"), 4u);  // flag letters are narrow, emoji wide
  EXPECT_EQ(truncate_to_width(170, 7.1, "short"), "short");
  const std::string long_name(30, 'x');
  // 23 columns take 163.3 of the 170 points and a 24th would reach 170.4. The "…" comes on top of
  // the 23.
  EXPECT_EQ(truncate_to_width(170, 7.1, long_name), std::string(23, 'x') + "…");
  // An empty text has width 0 and fits, so no "…" is added.
  EXPECT_EQ(truncate_to_width(170, 7.1, ""), "");
}

TEST(TrayNodeSection, MergeKeepsRecordedResultsAndCancelsAChangedTest) {
  TrayNodeState s;
  // B's 0 and C's missing delay both leave the node untested. A is reported twice, and the 100
  // from the shown list is taken before the group's 999.
  merge_tray_node_state(s, std::string("A"), {{"A", 100}, {"B", 0}, {"C", std::nullopt}},
                        AutoGroupInfo{"Auto", std::string("D"), {{"D", 30}, {"A", 999}}});
  EXPECT_EQ(s.nodes, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(s.now, "A");
  EXPECT_EQ(s.auto_group, "Auto");
  EXPECT_EQ(s.auto_now, "D");
  EXPECT_EQ(s.delays, (std::map<std::string, std::uint64_t>{{"A", 100}, {"D", 30}}));  // 0 counts as untested
  EXPECT_TRUE(tray_needs_delay_test(s));

  // A failure survives a reported delay; a recorded delay is not replaced.
  s.failures["C"] = "timeout";
  s.delays["B"] = 7;
  merge_tray_node_state(s, std::string("A"), {{"A", 1}, {"B", 2}, {"C", 3}}, AutoGroupInfo{"Auto", {}, {{"D", 1}}});
  EXPECT_EQ(s.delays["A"], 100u);
  EXPECT_EQ(s.delays["B"], 7u);
  EXPECT_EQ(s.failures["C"], "timeout");
  // Every name now has a result: delays for A, B and D, a failure for C.
  EXPECT_FALSE(tray_needs_delay_test(s));

  // A running test whose member list changes is cancelled: its pending names show "cancelled".
  const auto before = begin_tray_delay_test(s, 0s);
  // The node list goes from A, B, C to A, E and the auto group disappears. Cancelling replaces A's
  // delay with a failure, and that failure then keeps the reported 1 out.
  merge_tray_node_state(s, std::string("A"), {{"A", 1}, {"E", std::nullopt}}, std::nullopt);
  EXPECT_FALSE(s.testing);
  EXPECT_GT(s.generation, before);
  EXPECT_EQ(s.failures["A"], "cancelled");
  EXPECT_FALSE(s.auto_group);
  EXPECT_FALSE(s.delays.contains("D"));   // no longer shown
  EXPECT_TRUE(tray_needs_delay_test(s));  // E is new
}

TEST(TrayNodeSection, TestBookkeeping) {
  TrayNodeState s;
  s.nodes = {"A", "B"};
  // B is both a shown node and an auto member, and must be listed only once.
  s.auto_members = {"B", "C"};
  EXPECT_EQ(collect_tray_test_candidates(s), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(cancel_tray_delay_test(s));
  const auto g0 = s.generation;
  const auto token = begin_tray_delay_test(s, 0s);
  EXPECT_EQ(token, g0 + 1);
  EXPECT_EQ(s.pending, (std::set<std::string>{"A", "B", "C"}));
  record_node_outcome(s, "A", {std::uint64_t{0}, ""});
  EXPECT_EQ(s.failures["A"], "failed");
  record_node_outcome(s, "B", {std::uint64_t{42}, ""});
  EXPECT_EQ(s.delays["B"], 42u);
  // A and B already have outcomes and have left the pending set, so only C is still there to be
  // cancelled.
  EXPECT_TRUE(cancel_tray_delay_test(s));
  EXPECT_EQ(s.failures["C"], "cancelled");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.generation, token + 1);
  // Cancelling a test with nothing pending still ends it and raises the generation.
  begin_tray_delay_test(s, 0s);
  s.pending.clear();
  const auto g = s.generation;
  EXPECT_TRUE(cancel_tray_delay_test(s));
  EXPECT_EQ(s.generation, g + 1);

  // The reset counts on from the cancelled test's g + 1 and does not return to 0.
  reset_tray_node_state(s);
  EXPECT_TRUE(s.nodes.empty());
  EXPECT_EQ(s.generation, g + 2);
}

TEST(TrayNodeSection, ChangesAreTheRowsThatDifferAmongTheSameNodes) {
  TrayNodeState s;
  s.nodes = {"HK 01", "JP 02", "US 03"};
  const auto before = build_tray_node_section(s, "Nodes", "Current", 0s);
  // JP 02 gains a delay and US 03 becomes the selected row, so exactly the rows at 1 and 2 differ
  // while HK 01 stays equal.
  s.delays = {{"JP 02", 120}};
  s.now = "US 03";
  const auto after = build_tray_node_section(s, "Nodes：US 03", "Current", 0s);
  const auto changes = node_changes(before, after);
  ASSERT_TRUE(changes);
  // The count is that of the whole section, not of the changed rows.
  EXPECT_EQ(changes->count, 3u);
  EXPECT_EQ(changes->at, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(changes->rows.size(), 2u);
  EXPECT_EQ(changes->rows[0], after.rows[1]);
  EXPECT_EQ(changes->rows[1], after.rows[2]);
  EXPECT_EQ(changes->title, after.title);
  // Other nodes, or the same in another order, travel whole.
  s.nodes = {"JP 02", "HK 01", "US 03"};
  EXPECT_FALSE(node_changes(before, build_tray_node_section(s, "Nodes", "Current", 0s)));
  s.nodes = {"HK 01", "JP 02"};
  EXPECT_FALSE(node_changes(before, build_tray_node_section(s, "Nodes", "Current", 0s)));
}

}  // namespace
}  // namespace velmoran::app::tray
