// test-label: tray
// The menu builder and the status item's side against the fake item: every menu state, the node
// section rendered in place, menus held back while open, the speed title, clicks and refreshes.
#include <gtest/gtest.h>

#include "app/platform/shell/headless/fake_status_item.h"
#include "app/tray/builder.h"
#include "app/tray/node_section.h"
#include "app/tray/status_item.h"

namespace velmoran::app::tray {
namespace {

using platform::FakeStatusItem;
using platform::StatusMenuItem;

// The visible lines of a menu: "label" for actions ("[x] " or "[ ] " before checkable ones,
// "(off) " before disabled ones), "---" for separators, "label >" for submenus with their items
// indented.
void lines_of(const std::vector<StatusMenuItem>& items, const std::string& indent, std::vector<std::string>& out) {
  for (const auto& i : items) {
    if (i.kind == StatusMenuItem::Kind::Separator) {
      out.push_back(indent + "---");
    } else if (i.kind == StatusMenuItem::Kind::Submenu) {
      out.push_back(indent + i.label + " >");
      lines_of(i.items, indent + "  ", out);
    } else {
      std::string prefix = i.checked ? (*i.checked ? "[x] " : "[ ] ") : "";
      if (!i.enabled) prefix = "(off) " + prefix;
      out.push_back(indent + prefix + i.label);
    }
  }
}
std::vector<std::string> lines(const FakeStatusItem& item) {
  std::vector<std::string> out;
  lines_of(item.shown().menu, "", out);
  return out;
}

struct Fixture {
  FakeStatusItem item;
  std::vector<TrayEvent> events;
  std::vector<std::function<void()>> posted;
  StatusMenuDelegate delegate{item, [this](const TrayEvent& e) { events.push_back(e); },
                              [this](std::function<void()> job) { posted.push_back(std::move(job)); }};
  void run_posted() {
    auto jobs = std::move(posted);
    for (auto& j : jobs) j();
  }
  // Runs the first job waiting, as a main loop turn would; false when none waits.
  bool run_one() {
    if (posted.empty()) return false;
    auto job = std::move(posted.front());
    posted.erase(posted.begin());
    job();
    return true;
  }
};

TrayMenuData two_nodes(bool testing = false) {
  TrayNodeState s;
  s.nodes = {"HK 01", "JP 02"};
  s.now = "HK 01";
  s.delays = {{"HK 01", 301}};
  if (testing) begin_tray_delay_test(s, std::chrono::seconds(0));
  return build_tray_node_section(s, "Nodes", "Current", std::chrono::seconds(1));
}

TEST(TrayMenu, EveryMenuStateInBothLanguages) {
  struct Case {
    std::string what;
    MenuInputs in;
    std::vector<std::string> expected;
  };
  MenuInputs stopped;
  stopped.lang = "en";
  stopped.mode = "rule";
  stopped.profiles = {{"p1", "Home"}, {"p2", "香港专线"}};
  stopped.active_profile = "p2";
  MenuInputs running = stopped;
  running.sysproxy_port = 7890;
  running.mode = "global";
  running.nodes = two_nodes();
  MenuInputs tun = running;
  tun.tun_enable = true;
  tun.engine_running = true;
  tun.nodes = two_nodes(true);
  MenuInputs tun_stopped = stopped;
  tun_stopped.tun_enable = true;
  tun_stopped.mode = "";
  MenuInputs update = stopped;
  update.update_version = "1.4.0";
  update.lang = "zh";
  update.mode = "direct";
  update.active_profile.reset();
  update.profiles.clear();
  const std::vector<Case> cases = {
      {"no engine",
       stopped,
       {"System Proxy: Off", "(off) Rule · Not taking over", "---", "TUN mode: Off", "---", "Mode：Rule >",
        "  [ ] Direct", "  [x] Rule", "  [ ] Global", "Profiles >", "  [ ] Home", "  [x] 香港专线", "---",
        "Copy terminal proxy command", "Open Window", "---", "Quit (restore proxy)",
        "Lightweight quit (keep core & proxy)"}},
      {"running with the system proxy",
       running,
       {"System Proxy: On :7890",
        "(off) Global · System proxy :7890",
        "---",
        "TUN mode: Off",
        "---",
        "Mode：Global >",
        "  [ ] Direct",
        "  [ ] Rule",
        "  [x] Global",
        "Nodes：HK 01 >",
        "  Test latency",
        "  ---",
        "  [x] HK 01  301ms",
        "  [ ] JP 02  —",
        "Profiles >",
        "  [ ] Home",
        "  [x] 香港专线",
        "---",
        "Copy terminal proxy command",
        "Open Window",
        "---",
        "Quit (restore proxy)",
        "Lightweight quit (keep core & proxy)"}},
      {"TUN running, a test under way",
       tun,
       {"System Proxy: On :7890",
        "(off) Global · System proxy + TUN",
        "---",
        "TUN mode: Running",
        "---",
        "Mode：Global >",
        "  [ ] Direct",
        "  [ ] Rule",
        "  [x] Global",
        "Nodes：HK 01 >",
        "  Cancel latency test",
        "  ---",
        "  [x] HK 01  Testing…",
        "  [ ] JP 02  Testing…",
        "Profiles >",
        "  [ ] Home",
        "  [x] 香港专线",
        "---",
        "Copy terminal proxy command",
        "Open Window",
        "---",
        "Quit (restore proxy)",
        "Lightweight quit (keep core & proxy)"}},
      {"TUN enabled, engine stopped",
       tun_stopped,
       {"System Proxy: Off", "(off) Rule · TUN", "---", "TUN enabled · core stopped", "---", "Mode：Rule >",
        "  [ ] Direct", "  [ ] Rule", "  [ ] Global", "Profiles >", "  [ ] Home", "  [x] 香港专线", "---",
        "Copy terminal proxy command", "Open Window", "---", "Quit (restore proxy)",
        "Lightweight quit (keep core & proxy)"}},
      {"update ready, Chinese",
       update,
       {"系统代理：已关闭", "(off) 直连 · 未接管", "---", "TUN 模式：已关闭", "---", "模式：直连 >", "  [x] 直连",
        "  [ ] 规则", "  [ ] 全局", "配置 >", "---", "发现新版本 · 点击前往更新 v1.4.0", "复制终端代理命令",
        "打开主窗口", "---", "退出（还原系统代理）", "轻量退出（保留内核与代理）"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.delegate.apply(MenuCommand{build_tray_menu(c.in), c.in.nodes});
    EXPECT_EQ(lines(f.item), c.expected) << c.what;
  }
}

TEST(TrayMenu, NodeRowsUpdateInPlaceOrAskForAWholeMenu) {
  Fixture f;
  MenuInputs in;
  in.lang = "en";
  in.nodes = two_nodes();
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  const int menus = f.item.shown().menus_set;

  // Same nodes: updated in place, the test item retitled.
  f.delegate.apply(NodesCommand{two_nodes(true)});
  EXPECT_EQ(f.item.shown().menus_set, menus);
  auto shown = lines(f.item);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  Cancel latency test"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  [ ] JP 02  Testing…"), shown.end());
  EXPECT_TRUE(f.events.empty());

  // Other nodes: nothing changes, the item asks for a whole menu.
  TrayNodeState other;
  other.nodes = {"HK 01"};
  f.delegate.apply(NodesCommand{build_tray_node_section(other, "Nodes", "Current", {})});
  EXPECT_EQ(lines(f.item), shown);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], TrayEvent{RefreshMenu{}});

  // No node section: fine without rows, a whole menu with rows.
  Fixture g;
  MenuInputs bare;
  g.delegate.apply(MenuCommand{build_tray_menu(bare), {}});
  g.delegate.apply(NodesCommand{TrayMenuData{"Nodes", {}, false}});
  EXPECT_TRUE(g.events.empty());
  g.delegate.apply(NodesCommand{two_nodes()});
  EXPECT_EQ(g.events, (std::vector<TrayEvent>{RefreshMenu{}}));
}

TEST(TrayMenu, NodeChangesApplyToTheRowsLastGiven) {
  Fixture f;
  MenuInputs in;
  in.lang = "en";
  in.nodes = two_nodes();
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  Fixture whole;
  whole.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  whole.delegate.apply(NodesCommand{two_nodes(true)});
  const int whole_updates = whole.item.shown().items_updated;

  // The changes since the menu's rows draw what the whole rows draw, and only the rows that changed.
  const auto changes = node_changes(two_nodes(), two_nodes(true));
  ASSERT_TRUE(changes);
  const int updated = f.item.shown().items_updated;
  f.delegate.apply(*changes);
  EXPECT_EQ(lines(f.item), lines(whole.item));
  EXPECT_EQ(f.item.shown().menus_set, 1);
  EXPECT_EQ(f.item.shown().items_updated - updated, whole_updates);
  EXPECT_TRUE(f.events.empty());
  // Nothing changed since: nothing is drawn again.
  const auto same = node_changes(two_nodes(true), two_nodes(true));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->at.empty());
  f.delegate.apply(*same);
  EXPECT_EQ(f.item.shown().items_updated - updated, whole_updates);
  EXPECT_EQ(lines(f.item), lines(whole.item));

  // Changes made against other rows (another count, another node at an index) ask for a whole menu.
  f.delegate.apply(NodeChangesCommand{"Nodes", false, 3, {}, {}});
  TrayNodeRow stranger = two_nodes().rows[0];
  stranger.name = "SG 03";
  f.delegate.apply(NodeChangesCommand{"Nodes", false, 2, {0}, {stranger}});
  EXPECT_EQ(f.events, (std::vector<TrayEvent>{RefreshMenu{}, RefreshMenu{}}));
  EXPECT_EQ(lines(f.item), lines(whole.item));

  // A menu held back while open shows the rows as changed since, once it comes.
  Fixture g;
  g.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  g.item.open();
  in.mode = "global";
  g.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  g.delegate.apply(*changes);
  g.item.close();
  g.run_posted();
  const auto after = lines(g.item);
  EXPECT_NE(std::find(after.begin(), after.end(), "Mode：Global >"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "  [ ] JP 02  Testing…"), after.end());
  EXPECT_TRUE(g.events.empty());
}

TEST(TrayMenu, AMenuWaitsWhileOpenAndTheNewestIsShownAfterTheClose) {
  Fixture f;
  MenuInputs in;
  in.lang = "en";
  in.nodes = two_nodes();
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  f.item.open();
  in.mode = "direct";
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  in.mode = "global";
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  EXPECT_EQ(f.item.shown().menus_set, 1);  // both held back
  // Node rows and titles still reach the open menu.
  f.delegate.apply(NodesCommand{two_nodes(true)});
  f.delegate.apply(SpeedCommand{"↑ 1 KB/s\n↓ 2 KB/s"});
  EXPECT_EQ(f.item.shown().title, "↑ 1 KB/s\n↓ 2 KB/s");
  const auto before = lines(f.item);
  EXPECT_NE(std::find(before.begin(), before.end(), "  Cancel latency test"), before.end());
  EXPECT_NE(std::find(before.begin(), before.end(), "Mode：Rule >"), before.end());
  f.item.close({5});  // a submenu closing changes nothing
  f.run_posted();
  EXPECT_EQ(lines(f.item), before);
  EXPECT_TRUE(f.delegate.menu_open());
  f.item.close();
  f.run_posted();
  EXPECT_FALSE(f.delegate.menu_open());
  auto after = lines(f.item);
  EXPECT_NE(std::find(after.begin(), after.end(), "Mode：Global >"), after.end());
}

TEST(TrayMenu, SpeedTitleOpenAndClicks) {
  Fixture f;
  f.delegate.apply(SpeedCommand{"a"});
  f.delegate.apply(SpeedCommand{"a"});
  EXPECT_EQ(f.item.shown().titles_set, 1);
  f.delegate.apply(SpeedCommand{""});
  EXPECT_EQ(f.item.shown().title, "");

  MenuInputs in;
  in.lang = "en";
  in.nodes = two_nodes();
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  const auto menu = f.item.shown().menu;
  // Opening the node section asks for fresh nodes, each time; other menus do not.
  auto nodes_at = platform::find_status_menu_item(menu, "tray-delay-test");
  ASSERT_TRUE(nodes_at);
  nodes_at->pop_back();
  f.item.open();
  f.item.open({5});
  f.item.open(*nodes_at);
  f.item.open(*nodes_at);
  EXPECT_EQ(f.events, (std::vector<TrayEvent>{RefreshNodes{}, RefreshNodes{}}));
  f.events.clear();
  // Enabled items report their id; the disabled status line reports nothing.
  EXPECT_TRUE(f.item.click("node-JP 02"));
  EXPECT_TRUE(f.item.click("tray-status"));
  EXPECT_TRUE(f.item.click("quit"));
  EXPECT_EQ(f.events, (std::vector<TrayEvent>{ActionEvent{"node-JP 02"}, ActionEvent{"quit"}}));
}

// A node section of `count` nodes, `selected` the current one, badges from `seed`.
TrayMenuData big_section(std::size_t count, std::size_t selected, std::uint64_t seed) {
  TrayNodeState s;
  for (std::size_t i = 0; i < count; ++i) {
    s.nodes.push_back("Node " + std::to_string(i));
    s.delays[s.nodes.back()] = 20 + (i * 7 + seed * 13) % 400;
  }
  s.now = s.nodes[selected];
  return build_tray_node_section(s, "Nodes", "Current", {});
}

TEST(TrayMenu, ABigNodeSectionIsDrawnASliceAtATimeBetweenTheThreadsOtherJobs) {
  constexpr std::size_t kSlice = StatusMenuDelegate::kRowsPerSlice;
  constexpr std::size_t kNodes = 10 * kSlice + 7;  // eleven slices
  Fixture f;
  MenuInputs in;
  in.lang = "en";
  in.nodes = big_section(kNodes, 0, 1);
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  // One slice now; the others each wait behind the jobs queued before them, such as a command of
  // the window's posted meanwhile.
  bool other_ran_before_the_menu = false;
  f.posted.push_back([&] { other_ran_before_the_menu = f.item.shown().menus_set == 0; });
  EXPECT_EQ(f.item.shown().menus_set, 0);
  EXPECT_TRUE(f.delegate.drawing());
  int jobs = 0;
  while (f.item.shown().menus_set == 0 && f.run_one()) ++jobs;
  EXPECT_TRUE(other_ran_before_the_menu);
  EXPECT_EQ(jobs, 1 + 10);  // the other job and ten more slices of at most kSlice rows
  EXPECT_FALSE(f.delegate.drawing());
  auto shown = lines(f.item);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  [x] Node 0  33ms"), shown.end());
  const std::string last =
      "  [ ] Node " + std::to_string(kNodes - 1) + "  " + std::to_string(20 + ((kNodes - 1) * 7 + 13) % 400) + "ms";
  EXPECT_NE(std::find(shown.begin(), shown.end(), last), shown.end()) << last;

  // Every badge new: the rows reach the item a slice at a time too, then all of them show.
  const int updated = f.item.shown().items_updated;
  f.delegate.apply(NodesCommand{big_section(kNodes, 1, 2)});
  EXPECT_LE(f.item.shown().items_updated - updated, static_cast<int>(kSlice) + 2);  // + the title, the test item
  jobs = 0;
  while (f.delegate.drawing() && f.run_one()) ++jobs;
  EXPECT_EQ(jobs, 10);
  while (f.run_one()) {
  }
  shown = lines(f.item);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  [x] Node 1  53ms"), shown.end());
  EXPECT_EQ(f.item.shown().menus_set, 1);
  // The same rows again: nothing is drawn.
  const int now = f.item.shown().items_updated;
  f.delegate.apply(NodesCommand{big_section(kNodes, 1, 2)});
  EXPECT_FALSE(f.delegate.drawing());
  EXPECT_EQ(f.item.shown().items_updated, now);

  // A whole menu that comes while another is drawn replaces it: only the newer reaches the item.
  in.mode = "global";
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  in.mode = "direct";
  in.nodes = big_section(kNodes, 2, 3);
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  while (f.run_one()) {
  }
  EXPECT_EQ(f.item.shown().menus_set, 2);
  shown = lines(f.item);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Mode：Direct >"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  [x] Node 2  73ms"), shown.end());

  // A menu whose drawing ends while the menu is open waits for the close.
  in.mode = "rule";
  f.delegate.apply(MenuCommand{build_tray_menu(in), in.nodes});
  f.item.open();
  while (f.run_one()) {
  }
  EXPECT_EQ(f.item.shown().menus_set, 2);
  f.item.close();
  while (f.run_one()) {
  }
  EXPECT_EQ(f.item.shown().menus_set, 3);
  shown = lines(f.item);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Mode：Rule >"), shown.end());
}

TEST(TrayMenu, NodeRowLabelsAndTooltips) {
  TrayNodeRow r;
  r.name = "♻️ Auto";
  r.label = "香港自动";  // four wide characters: the name gets 66 points, the caption 107
  r.current_node = "🇭🇰 HK 01|IPLC";
  r.current_label = "Current";
  r.badge = "85ms";
  r.ms = 85;
  r.sample = DelaySample{85, false, "http://t/generate_204", 0, 3};
  auto v = node_row_view(r);
  EXPECT_EQ(v.label, "香港自动 · 🇭🇰 HK 01 | IPLC  85ms");
  EXPECT_EQ(v.tooltip, "85ms · 3 requests\nhttp://t/generate_204");
  r.sample.reset();
  for (auto [failure, en] :
       std::vector<std::pair<std::string, std::string>>{{"skipped", "Latency test skipped"},
                                                        {"timeout", "Node delay test timed out"},
                                                        {"cancelled", "Latency test cancelled"},
                                                        {"controller", "Controller request failed"},
                                                        {"odd", "Latency test failed"}}) {
    r.failure = failure;
    EXPECT_EQ(node_row_view(r).tooltip, en);
  }
  r.current_label = "当前";
  r.failure = "skipped";
  EXPECT_EQ(node_row_view(r).tooltip, "本次测速已跳过");
  r.pending = true;
  EXPECT_NE(node_row_view(r).label.find("测速中…"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::app::tray
