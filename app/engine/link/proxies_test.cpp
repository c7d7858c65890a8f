// test-label: controller
// Groups, selection and delay tests of the link against the stand-in engine in both roles, and
// against scripted controllers for the replies the stand-in never gives.
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <set>

#include "app/engine/bridge/texts.h"
#include "app/engine/link/test_support.h"
#include "app/language/message_language.h"

namespace velmoran::app::link {
namespace {

using namespace test;
using Json = nlohmann::json;
using bridge::DelayClass;

class LinkProxies : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override {
    set_message_language("en");
    h.set_singbox(!mihomo());
    engine.fault("generated_nodes=20");
    ASSERT_TRUE(engine.start());
    run();
  }
  bool mihomo() const { return GetParam() == Role::mihomo; }
  void run() { h.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(engine.pid()), engine.endpoint()); }
  NodeDelayContext context() { return *h.link.delays().current_delay_test_context(); }
  std::string node() const { return mihomo() ? "Proxy A" : "hk 01"; }

  StandinEngine engine{GetParam()};
  LinkHarness h;
};

TEST_P(LinkProxies, TheSnapshotListsTheGroupsInTheProfilesOrder) {
  h.set_active_profile("p1", mihomo() ? "proxy-groups:\n  - {name: Select}\n  - {name: GLOBAL}\n  - {name: Auto}\n"
                                      : R"({"outbounds":[]})");
  const auto snapshot = h.link.delays().proxies_test_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << localized(snapshot.error());
  const Json s = Json::parse(*snapshot);
  EXPECT_EQ(s["context"], Json::parse(node_delay_context_json(context())));
  std::vector<std::string> names;
  for (const auto& g : s["groups"]) names.push_back(g["name"]);
  // sing-box profiles declare no Clash groups: name order, GLOBAL last.
  const std::vector<std::string> expected = mihomo() ? std::vector<std::string>{"Select", "Auto", "Generated", "GLOBAL"}
                                                     : std::vector<std::string>{"Generated", "auto", "proxy", "GLOBAL"};
  EXPECT_EQ(names, expected);
  // The members refer to the node table, which holds each node once although GLOBAL lists them again.
  const Json& generated = s["groups"][mihomo() ? 2 : 0];
  EXPECT_EQ(generated["members"].size(), 20u);
  std::set<std::string> listed;
  for (const auto& g : s["groups"])
    for (const auto& i : g["members"]) listed.insert(s["nodes"].at(i.get<std::size_t>())["name"].get<std::string>());
  EXPECT_EQ(s["nodes"].size(), listed.size());
  EXPECT_EQ(s["nodes"].at(generated["members"][0].get<std::size_t>())["kind"], "Shadowsocks");
  EXPECT_EQ(snapshot->find(R"(,"nodes":[{"name":)"), snapshot->find("}") + 1);  // members in the record's order
  EXPECT_NE(snapshot->find(R"(],"groups":[{"name":)"), std::string::npos);

  // The order follows a changed profile.
  if (mihomo()) {
    h.set_active_profile("p1", "proxy-groups:\n  - {name: Auto}\n  - {name: Select}\n");
    const Json again = Json::parse(*h.link.delays().proxies_test_snapshot());
    EXPECT_EQ(again["groups"][0]["name"], "Auto");
  }

  // No engine: null.
  h.app.set_status({State::Stopped, ""});
  EXPECT_EQ(h.link.delays().proxies_test_snapshot().value(), "null");
}

TEST_P(LinkProxies, SelectionAndItsRefusals) {
  const std::string group = mihomo() ? "Select" : "proxy";
  const std::string member = mihomo() ? "é/b" : "hk 01";
  ASSERT_TRUE(h.link.selection().select_tray_node(group, member).has_value());
  EXPECT_EQ(h.events.of("proxy://selection-changed"), (std::vector<std::string>{"null"}));
  const auto table = h.link.selection().load_ordered_proxy_groups().value();
  const bridge::ProxyGroup* it = table.find(group);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->now, member);
  // The one group's choice, as the page reads it after a selection: the same as in the full list.
  const Json chosen = Json::parse(h.link.selection().group_selection_json(group).value());
  EXPECT_EQ(chosen, (Json{{"name", group}, {"kind", it->kind}, {"now", member}, {"fixed", nullptr}}));
  EXPECT_FALSE(h.link.selection().group_selection_json("no such group").has_value());

  // A Selector's choice answers itself, the same as the group read again; nothing is read after the put.
  const auto settled = h.link.selection().select_member(group, member);
  ASSERT_TRUE(settled.has_value() && settled->has_value());
  EXPECT_EQ(Json::parse(bridge::write_group_selection(**settled)), chosen);
  EXPECT_TRUE(h.link.selection().select_tray_node(group, "nobody").error().is(bridge::texts::not_a_group_member));
  EXPECT_TRUE(h.link.selection().reset_group_selection(group).error().is(bridge::texts::no_automatic_selection));
  if (mihomo()) {
    // An automatic group without a pinned member: success, and the event.
    ASSERT_TRUE(h.link.selection().reset_group_selection("Auto").has_value());
    EXPECT_EQ(h.events.count("proxy://selection-changed"), 3u);
    // A pinned automatic group answers its pinned member; unpinned again, none.
    const std::string pinned = Json::parse(h.link.selection().group_selection_json("Auto").value())["now"];
    // An automatic group may answer another member than the one pinned: it is read again.
    EXPECT_EQ(h.link.selection().select_member("Auto", pinned).value(), std::nullopt);
    EXPECT_EQ(Json::parse(h.link.selection().group_selection_json("Auto").value())["fixed"], pinned);
    ASSERT_TRUE(h.link.selection().reset_group_selection("Auto").has_value());
    EXPECT_EQ(Json::parse(h.link.selection().group_selection_json("Auto").value())["fixed"], nullptr);
  } else {
    // sing-box reports no "fixed": no automatic group to restore.
    EXPECT_EQ(localized(h.link.selection().reset_group_selection("auto").error()),
              "this group does not support restoring automatic selection");
  }
  // With the engine stopped the first attempt's error is the answer, at once.
  h.app.set_status({State::Stopped, ""});
  const auto stopped =
      h.link.selection().restart_tolerant_call([&] { return h.link.selection().select_tray_node(group, member); });
  EXPECT_EQ(localized(stopped.error()), "Core is not running");
}

TEST_P(LinkProxies, DelayTasksOpenForTheirContextOnly) {
  const NodeDelayContext ctx = context();
  EXPECT_EQ(h.link.delays().begin_node_delay_test({ctx.revision - 1, ctx.pid}, 3), std::nullopt);
  {
    const auto operation = h.changes.lock();  // a configuration change is running
    EXPECT_EQ(h.link.delays().begin_node_delay_test(ctx, 3), std::nullopt);
  }
  const auto task = h.link.delays().begin_node_delay_test(ctx, 3);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->budget_ms, 14000u);
  EXPECT_EQ(task->id.size(), 36u);
  EXPECT_EQ(task->id[14], '4');
  EXPECT_EQ(h.link.delays().begin_node_delay_test(ctx, 3), std::nullopt);  // a live task for this state exists

  // The first measurement of a node; then the same node again, and the limit of three names.
  const NodeDelayResult ok = h.link.delays().node_delay_probe(task->id, node());
  ASSERT_EQ(ok.cls, DelayClass::ok) << ok.detail;
  EXPECT_GT(*ok.delay_ms, 0u);
  EXPECT_EQ(ok.target, mihomo() ? bridge::kPrimaryProbeUrl : bridge::kSecureProbeUrl);
  EXPECT_FALSE(ok.reviewed);
  EXPECT_EQ(ok.sample_count, 1);
  EXPECT_GT(ok.tested_at_ms, 0u);
  const NodeDelayResult again = h.link.delays().node_delay_probe(task->id, node());
  EXPECT_EQ(node_delay_result_json(again),
            R"({"class":"skipped","delayMs":null,"reviewed":false,"target":"","testedAtMs":0,"sampleCount":0,)"
            R"("detail":"Duplicate node or batch request limit reached"})");
  const NodeDelayResult unknown = h.link.delays().node_delay_probe(task->id, "no such node");
  EXPECT_EQ(unknown.cls, DelayClass::skipped);  // the engine's 404
  EXPECT_TRUE(unknown.detail.starts_with("node delay no such node: ")) << unknown.detail;
  EXPECT_EQ(h.link.delays().node_delay_probe(task->id, "third").cls, DelayClass::skipped);
  EXPECT_EQ(h.link.delays().node_delay_probe(task->id, "fourth").detail,
            "Duplicate node or batch request limit reached");

  // Closing with another id changes nothing; closing the task cancels its probes.
  h.link.delays().end_node_delay_test("not-the-task");
  EXPECT_NE(h.link.delays().node_delay_probe(task->id, "fifth").cls, DelayClass::cancelled);
  h.link.delays().end_node_delay_test(task->id);
  EXPECT_EQ(h.link.delays().node_delay_probe(task->id, "sixth").detail,
            "Latency test canceled or configuration changed");
  set_message_language("zh-CN");
  EXPECT_EQ(h.link.delays().node_delay_probe(task->id, "sixth").detail, "测速已取消或配置已变化");
  set_message_language("en");
}

TEST_P(LinkProxies, AConfigurationChangeDuringAProbeWinsOverItsResult) {
  engine.fault("delay_extra_ms=400");
  const auto task = h.link.delays().begin_node_delay_test(context(), 1).value();
  auto probe = std::async(std::launch::async, [&] { return h.link.delays().node_delay_probe(task.id, node()); });
  std::this_thread::sleep_for(150ms);
  h.changes.count_revision();  // a configuration change started meanwhile
  const NodeDelayResult r = probe.get();
  EXPECT_EQ(r.cls, DelayClass::cancelled);
  EXPECT_EQ(r.detail, "Delay test canceled or configuration changed");
}

TEST_P(LinkProxies, AnEleventhProbeFindsNoPermit) {
  engine.fault("delay_extra_ms=1500");
  static const char* kRegions[] = {"🇭🇰 Hong Kong", "🇯🇵 Japan", "🇺🇸 United States", "🇸🇬 Singapore",
                                   "🇹🇼 Taiwan",    "🇰🇷 Korea", "🇬🇧 London",        "Relay"};
  const auto generated = [](int i) { return fmt::format("{} {:05}", kRegions[(i - 1) % 8], i); };
  const auto task = h.link.delays().begin_node_delay_test(context(), 20).value();
  std::vector<std::future<NodeDelayResult>> probes;
  for (int i = 1; i <= 10; ++i)
    probes.push_back(
        std::async(std::launch::async, [&, i] { return h.link.delays().node_delay_probe(task.id, generated(i)); }));
  ASSERT_TRUE(wait_until(
      [&] {
        auto& permits = DelaysPeer::probe_permits(h.link.delays());
        return !permits.try_acquire() || (permits.release(), false);
      },
      5s));
  const NodeDelayResult busy = h.link.delays().node_delay_probe(task.id, generated(11));
  EXPECT_EQ(busy.cls, DelayClass::skipped);
  EXPECT_EQ(busy.detail, "Another latency test request is finishing");
  for (auto& p : probes) EXPECT_EQ(p.get().cls, DelayClass::ok);
  // A refusal for want of a permit does not use the node up: once permits are free it is measured.
  EXPECT_EQ(h.link.delays().node_delay_probe(task.id, generated(11)).cls, DelayClass::ok);
}

TEST_P(LinkProxies, TheLastSecondsOfTheBudgetLimitTheRequest) {
  platform::ManualClock clock(false);
  LinkHarness m(clock);
  m.set_singbox(!mihomo());
  m.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(engine.pid()), engine.endpoint());
  engine.fault("delay_hang=*");
  const auto task = m.link.delays().begin_node_delay_test(*m.link.delays().current_delay_test_context(), 10).value();
  clock.advance(13800ms);  // 200 ms of the 14 s left
  const NodeDelayResult limited = m.link.delays().node_delay_probe(task.id, node());
  EXPECT_EQ(limited.cls, DelayClass::controller) << limited.detail;  // the client's own time limit
  EXPECT_NE(limited.detail.find("timed out after 200 ms"), std::string::npos) << limited.detail;
  clock.advance(200ms);
  const NodeDelayResult spent = m.link.delays().node_delay_probe(task.id, mihomo() ? "é/b" : "jp-01");
  EXPECT_EQ(spent.cls, DelayClass::skipped);
  EXPECT_EQ(spent.detail, "Batch time budget exhausted");
  // After the deadline a new task for the same state may replace the old one.
  const auto next = m.link.delays().begin_node_delay_test(*m.link.delays().current_delay_test_context(), 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(m.link.delays().node_delay_probe(task.id, "x").cls, DelayClass::cancelled);
  engine.fault("delay_hang=");
}

INSTANTIATE_TEST_SUITE_P(Roles, LinkProxies, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(bridge::test::role_name(info.param)); });

// A configuration change that starts while the groups load: the snapshot answers null. The
// scripted controller answers GET /proxies with a sing-box reply.
TEST(ProxiesSnapshot, AChangeDuringTheLoadAnswersNull) {
  LinkHarness h;
  std::atomic<bool> change_meanwhile{false};
  bridge::test::LoopbackHttpServer controller([&](const bridge::test::HttpRequest& r) {
    if (!r.line.starts_with("GET /proxies ")) return bridge::test::reply::message(404, "Resource not found");
    if (change_meanwhile) h.changes.count_revision();
    return bridge::test::reply::json(
        200,
        R"({"proxies":{"GLOBAL":{"type":"Fallback","name":"GLOBAL","udp":true,"history":[],"now":"proxy","all":["proxy","hk-01"]},)"
        R"("proxy":{"type":"Selector","name":"proxy","udp":true,"history":[],"now":"hk-01","all":["hk-01"]},)"
        R"("hk-01":{"type":"Shadowsocks","name":"hk-01","udp":true,"history":[]}}})");
  });
  h.set_singbox(true);
  h.app.set_status({State::Running, ""}, 5, bridge::ControllerEndpoint{controller.port, "s"});
  const auto quiet = h.link.delays().proxies_test_snapshot();
  ASSERT_TRUE(quiet.has_value()) << localized(quiet.error());
  EXPECT_NE(*quiet, "null");
  change_meanwhile = true;
  EXPECT_EQ(h.link.delays().proxies_test_snapshot().value(), "null");
}

TEST(DelayBudget, FourteenSecondsPerTenUpToTheCallersCap) {
  // Node count, the Nodes page's budget, the status menu's (capped at 100 s, then 20 s more).
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {0, 14, 34},    {1, 14, 34},    {10, 14, 34},   {11, 28, 48},      {20, 28, 48},     {70, 98, 118},
      {71, 112, 120}, {80, 112, 120}, {81, 120, 120}, {10000, 120, 120}, {~0ULL, 120, 120}};
  for (const auto& [n, page, menu] : cases) {
    EXPECT_EQ(kNodesPageBudget.for_nodes(n).count(), page) << n;
    EXPECT_EQ(kStatusMenuBudget.for_nodes(n).count(), menu) << n;
  }
}

TEST(DelayContext, ArgumentForms) {
  EXPECT_EQ(parse_node_delay_context(R"({"revision":3,"pid":9})").value(), (NodeDelayContext{3, 9}));
  EXPECT_EQ(parse_node_delay_context("[3, 9]").value(), (NodeDelayContext{3, 9}));
  for (const char* bad :
       {"[3]", R"({"revision":3})", R"({"pid":9})", "[-1, 9]", "[1.5, 9]", "[1, 4294967296]", "null", "7"})
    EXPECT_FALSE(parse_node_delay_context(bad).has_value()) << bad;
}

TEST(DelayTasks, NodeCountsAndLimits) {
  LinkHarness h;
  h.app.set_status({State::Running, ""}, 77, bridge::ControllerEndpoint{1, "s"});
  const auto ctx = *h.link.delays().current_delay_test_context();
  EXPECT_EQ(ctx, (NodeDelayContext{0, 77}));
  const auto zero = h.link.delays().begin_node_delay_test(ctx, 0).value();
  EXPECT_EQ(zero.budget_ms, 14000u);
  EXPECT_EQ(DelaysPeer::node_limit(h.link.delays()), 1u);
  // The engine pid moved on (a restart): no context for the old one, its task's probes cancel.
  h.app.set_status({State::Running, ""}, 78, bridge::ControllerEndpoint{1, "s"});
  EXPECT_EQ(h.link.delays().node_delay_probe(zero.id, "n").cls, DelayClass::cancelled);
  // Exiting, or a change running: no context at all.
  ASSERT_TRUE(h.phase.begin_exit());
  EXPECT_EQ(h.link.delays().current_delay_test_context(), std::nullopt);
  h.phase.cancel_exit();
  h.changes.set_changing(true);
  EXPECT_EQ(h.link.delays().current_delay_test_context(), std::nullopt);
}

TEST(DelayTasks, MihomoReviewsATimedOutProbeWithTheSecondUrl) {
  set_message_language("en");
  // A controller whose primary probe times out while the second provider answers.
  namespace reply = bridge::test::reply;
  bridge::test::LoopbackHttpServer controller([](const bridge::test::HttpRequest& r) {
    if (r.line.find("url=http://www.gstatic.com") != std::string::npos) return reply::message(504, "Timeout");
    if (r.line.find("url=https://cp.cloudflare.com") != std::string::npos) return reply::json(200, R"({"delay":80})");
    return reply::message(404, "Resource not found");
  });
  LinkHarness h;
  h.app.set_status({State::Running, ""}, 5, bridge::ControllerEndpoint{controller.port, "s"});
  const auto task = h.link.delays().begin_node_delay_test(*h.link.delays().current_delay_test_context(), 2).value();
  const NodeDelayResult r = h.link.delays().node_delay_probe(task.id, "HK 01");
  EXPECT_EQ(r.cls, DelayClass::ok) << r.detail;
  EXPECT_EQ(r.delay_ms, 80u);
  EXPECT_TRUE(r.reviewed);
  EXPECT_EQ(r.sample_count, 2);
  EXPECT_EQ(r.target, bridge::kSecondProbeUrl);
  EXPECT_EQ(
      delay_sample_json(*r.sample()).find(R"({"delay_ms":80,"reviewed":true,"target":"https://cp.cloudflare.com)"), 0u);
  // The delay requests among the controller's (the streams connect to it too).
  const auto delay_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : controller.lines())
      if (l.find("/delay") != std::string::npos) out.push_back(l);
    return out;
  };
  const auto lines = delay_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /proxies/HK%2001/delay?url=http://www.gstatic.com/generate_204&timeout=5000 HTTP/1.1");

  // sing-box: one request with the secure URL, no review.
  h.set_singbox(true);
  const NodeDelayResult once = h.link.delays().node_delay_probe(task.id, "JP 02");
  EXPECT_EQ(once.cls, DelayClass::skipped);  // the scripted 404
  ASSERT_EQ(delay_lines().size(), 3u);
  EXPECT_NE(delay_lines()[2].find("url=https://www.gstatic.com/generate_204"), std::string::npos);
}

TEST(GroupDelay, PositiveWholeDelaysByName) {
  namespace reply = bridge::test::reply;
  // Members whose delay is not a positive whole number are left out.
  bridge::test::LoopbackHttpServer controller(
      [](const bridge::test::HttpRequest&) { return reply::json(200, R"({"a":120,"b":0,"c":"x","d":-4,"e":1.5})"); });
  const auto delays = bridge::group_delay_request({controller.port, "s"}, "Auto group");
  ASSERT_TRUE(delays.has_value()) << localized(delays.error());
  EXPECT_EQ(*delays, (std::map<std::string, std::uint64_t>{{"a", 120}}));
  EXPECT_EQ(controller.lines()[0],
            "GET /group/Auto%20group/delay?url=http://www.gstatic.com/generate_204&timeout=5000 HTTP/1.1");
  bridge::test::LoopbackHttpServer failing(
      [](const bridge::test::HttpRequest&) { return reply::message(504, "get delay: all proxies timeout"); });
  const auto failed = bridge::group_delay_request({failing.port, "s"}, "G");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(localized(failed.error()).starts_with("group delay G: http://127.0.0.1:")) << localized(failed.error());
}

TEST(Selection, TheGroupsReplyIsReadFromItsText) {
  namespace reply = bridge::test::reply;
  // "all" holds the member escaped, beside values that are no names; the keys come in any order.
  std::string group_reply = R"({"all":[1,null,{"x":"n\u00e9"},"a","n\u00e9"],"now":"a","type":"Selector","name":"G"})";
  std::vector<std::string> lines;
  std::mutex mu;
  bridge::test::LoopbackHttpServer controller([&](const bridge::test::HttpRequest& req) {
    std::lock_guard lock(mu);
    lines.push_back(req.line);
    if (req.method() == "PUT") return reply::no_content();
    if (req.target() == "/proxies/G") return reply::json(200, group_reply);
    return reply::json(200, R"({"name":"né","type":"Shadowsocks"})");
  });
  const bridge::ControllerEndpoint endpoint{controller.port, "s"};
  const auto chosen = bridge::select_group_member(endpoint, "G", "né");
  ASSERT_TRUE(chosen.has_value()) << localized(chosen.error());
  EXPECT_EQ(*chosen, (bridge::GroupSelection{"G", "Selector", "né", std::nullopt}));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /proxies/G HTTP/1.1", "GET /proxies/n%C3%A9 HTTP/1.1",
                                             "PUT /proxies/G HTTP/1.1"}));
  // A name only inside another value is no member.
  EXPECT_TRUE(bridge::select_group_member(endpoint, "G", "x").error().is(bridge::texts::not_a_group_member));
  {
    std::lock_guard lock(mu);
    group_reply = R"({"name":"G","type":"Selector","all":["a",)";
  }
  const auto broken = bridge::select_group_member(endpoint, "G", "a");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(localized(broken.error()).starts_with("decode /proxies/G: ")) << localized(broken.error());
  {
    std::lock_guard lock(mu);
    group_reply = R"(["a"])";
  }
  EXPECT_TRUE(bridge::select_group_member(endpoint, "G", "a").error().is(bridge::texts::not_a_group_member));
  EXPECT_EQ(localized(bridge::load_group_selection(endpoint, "G").error()), "malformed /proxies/G");
}

TEST(Selection, ARestartingEngineIsWaitedForThenGivesTheMarker) {
  set_message_language("en");
  platform::ManualClock clock;  // the 15 s pass at once
  LinkHarness h(clock);
  // Something on the controller's port that answers everything with 500: not an alive engine.
  bridge::test::LoopbackHttpServer broken([](const bridge::test::HttpRequest&) {
    return bridge::test::reply::raw(500, {"Content-Type: text/plain; charset=utf-8"}, "Internal Server Error\n");
  });
  h.app.set_status({State::Running, ""}, 5, bridge::ControllerEndpoint{broken.port, "s"});
  const auto r =
      h.link.selection().restart_tolerant_call([&] { return h.link.selection().select_tray_node("G", "n"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(localized(r.error()).starts_with("core:restarting: GET /proxies/G: http://127.0.0.1:"))
      << localized(r.error());
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(15));
}

TEST(Selection, AControllerThatComesBackIsAskedAgain) {
  set_message_language("en");
  StandinEngine engine(Role::mihomo);
  ASSERT_TRUE(engine.start());
  const auto endpoint = engine.endpoint();
  const auto pid = static_cast<std::uint32_t>(engine.pid());
  engine.kill();
  LinkHarness h;
  h.app.set_status({State::Starting, ""}, pid, endpoint);
  StandinEngine again(Role::mihomo, endpoint.port);
  // The supervisor hands the controller out again only once the new engine is ready: while it is
  // Starting the call waits instead of sending the secret to the port.
  auto comeback = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(700ms);
    if (!again.start()) return false;
    EXPECT_FALSE(engine::controller_endpoint_snapshot(h.app.manager));
    h.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(again.pid()), endpoint);
    return true;
  });
  const auto r =
      h.link.selection().restart_tolerant_call([&] { return h.link.selection().select_tray_node("Select", "é/b"); });
  ASSERT_TRUE(comeback.get());
  EXPECT_TRUE(r.has_value()) << localized(r.error());
  EXPECT_EQ(h.events.count("proxy://selection-changed"), 1u);
}

}  // namespace
}  // namespace velmoran::app::link
