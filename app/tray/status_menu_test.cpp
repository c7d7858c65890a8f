// test-label: tray
// The status menu at work over a fake application: the groups loaded into the node section, the
// latency test with its deadline on the manual clock, cancelling, a stale test, the dispatcher,
// the coalesced row pushes and the in-process delivery.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/language/message_language.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tasks/thread_group.h"
#include "app/tray/status_menu.h"
#include "core/fs/test_support.h"

namespace velmoran::app::tray {
namespace {

using namespace std::chrono_literals;

// A group of the engine as a test gives it, its members with their nodes (the table gives each
// node once, by name).
struct TestGroup {
  struct Member {
    std::string name;
    std::string kind;
    std::optional<std::uint64_t> delay;
  };
  std::string name;
  std::string kind;
  std::optional<std::string> now;
  std::vector<Member> members;
};

// The rest of the application as the menu sees it; the notices it publishes reach the same record
// (a failed selection as an action, a baseline check's result by its code).
class FakeApp final : public StatusMenuReads,
                      public StatusMenuEngine,
                      public StatusMenuWindow,
                      public StatusMenuActions,
                      public state::Events {
 public:
  MenuInputs menu_inputs() override {
    ++builds;
    MenuInputs in;
    in.lang = "en";
    in.mode = "rule";
    return in;
  }
  bool engine_running() override { return running.load(); }
  EngineIdentity engine_identity() override {
    ++identity_reads;
    return running ? EngineIdentity{true, pid.load()} : EngineIdentity{};
  }
  bool same_core_still_running(const EngineIdentity& e) override {
    return e.known && running.load() && e.pid == pid.load();
  }
  bool controller_available() override { return running.load(); }
  Result<bridge::ProxyGroups> load_groups() override {
    std::unique_lock lock(mu);
    ++loads;
    cv.notify_all();
    cv.wait(lock, [&] { return !held.contains("groups"); });
    bridge::ProxyGroupsBuilder table;
    for (const auto& g : groups) {
      table.add_group(g.name, g.kind, g.now, std::nullopt);
      for (const auto& m : g.members)
        table.add_member(m.name, [&] { return bridge::ProxyNode{m.name, m.kind, true, m.delay}; });
    }
    return table.finish();
  }
  bridge::NodeDelayOutcome probe_node(const std::string& node, const std::string& url,
                                      std::chrono::milliseconds) override {
    std::unique_lock lock(mu);
    ++probes[node];
    probe_urls.push_back(url);
    cv.wait(lock, [&] { return !held.contains(node); });
    auto it = answers.find(node + "@" + url);
    if (it == answers.end()) it = answers.find(node);
    return it == answers.end() ? bridge::NodeDelayOutcome{bridge::DelayClass::ok, 50, {}} : it->second;
  }
  void resolve_notices(std::string_view source) override { resolved.push_back(std::string(source)); }
  bool system_proxy_enabled() override { return proxy_on.load(); }
  std::string engine_status_text() override { return running ? "Running" : "Stopped"; }
  bool probe_direct(const std::string& url) override {
    std::unique_lock lock(mu);
    direct.push_back(url);
    cv.notify_all();
    cv.wait(lock, [&] { return !held.contains("direct"); });
    if (auto f = std::exchange(on_direct, nullptr)) {
      lock.unlock();
      f();
      lock.lock();
    }
    return answering.contains(url);
  }
  void emit(std::string_view, const std::string&) override {}
  void refresh_status_menu() override { note("menu-refresh"); }
  void publish(core::notices::Notice notice) override {
    if (notice.source == "tray-node") return record("node-failed:" + notice.details);
    std::lock_guard lock(mu);
    for (BaselineResult r : {BaselineResult::Reachable, BaselineResult::Unreachable, BaselineResult::TunActive})
      if (notice.source == "tray-baseline" && notice.code == baseline_notice(r).code) published.push_back(r);
    if (notice.source == "tray-baseline") return;
    // Any other notice as its kind, code and source, an error with its details and whether it
    // offers the diagnostics.
    std::string seen = std::string(core::notices::json_name(notice.kind)) + " " + notice.code + " " + notice.source;
    if (!notice.details.empty()) seen += ": " + notice.details;
    if (notice.actions == std::vector{core::notices::NoticeAction::Diagnostics}) seen += " [diagnostics]";
    trail.push_back(std::move(seen));
    cv.notify_all();
  }
  void present_main_window(std::optional<std::string> page) override { record("present:" + page.value_or("")); }
  void quit() override { record("quit"); }
  void enter_lightweight_mode() override { record("lightweight"); }
  void quit_lightly() override { record("quit-light"); }
  Result<> set_mode(const std::string& mode) override {
    record("mode:" + mode);
    return outcome();
  }
  Result<> toggle_system_proxy() override {
    record("proxy");
    return outcome();
  }
  void emit_system_proxy_status() override { note("proxy-status"); }
  void publish_system_proxy_result(const std::string& source, const Result<>& result) override {
    note("proxy-result " + source + (result ? "" : ": " + localized(result.error())));
  }
  void log_decision(const std::string& line) override { note("log " + line); }
  void set_tun(bool on) override { record(on ? "tun:on" : "tun:off"); }
  std::optional<std::string> copy_terminal_proxy_command() override {
    record("copy");
    auto r = outcome();
    return r ? std::nullopt : std::optional(localized(r.error()));
  }
  Result<> select_node(const std::string& group, const std::string& node) override {
    record("select:" + group + "/" + node);
    if (node.empty()) return fail(core::Message::verbatim("node is not a member of this group"));
    return {};
  }
  Result<> switch_profile(const std::string& id) override {
    record("profile:" + id);
    return outcome();
  }
  void restart_speed_feed() override { record("speed-feed"); }

  // A call of the application's work: among the actions, and in the trail of what a switch did.
  void record(std::string what) {
    std::lock_guard lock(mu);
    actions.push_back(what);
    trail.push_back(std::move(what));
    cv.notify_all();
  }
  // Something a switch did around the work.
  void note(std::string what) {
    std::lock_guard lock(mu);
    trail.push_back(std::move(what));
    cv.notify_all();
  }
  // The work's answer: success, or the failure a test set.
  Result<> outcome() {
    std::lock_guard lock(mu);
    if (!failure) return {};
    return fail(core::Message::verbatim(*failure));
  }
  void release(const std::string& node) {
    std::lock_guard lock(mu);
    held.erase(node);
    cv.notify_all();
  }
  int probes_of(const std::string& node) {
    std::lock_guard lock(mu);
    return probes[node];
  }

  std::atomic<bool> running{true};
  std::atomic<std::uint32_t> pid{100};
  std::atomic<int> builds{0};  // whole menus built
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TestGroup> groups;
  int loads = 0;
  std::map<std::string, bridge::NodeDelayOutcome> answers;  // by node, or by "node@url"
  std::set<std::string> held;                               // probes that wait until released
  std::map<std::string, int> probes;
  std::vector<std::string> probe_urls;
  std::vector<std::string> resolved;
  std::vector<std::string> actions;
  std::vector<std::string> trail;
  std::optional<std::string> failure;  // what the work of a switch fails with
  std::atomic<bool> proxy_on{false};
  // The baseline check: the engine's identity read (by the check's gate, once before and once
  // after probing), the addresses that answer, the direct probes made, what runs during a probe,
  // and the notices published.
  std::atomic<int> identity_reads{0};
  std::set<std::string> answering;
  std::vector<std::string> direct;
  std::function<void()> on_direct;
  std::vector<BaselineResult> published;
};

TestGroup group(std::string name, std::string kind, std::optional<std::string> now,
                std::vector<TestGroup::Member> members) {
  return TestGroup{std::move(name), std::move(kind), std::move(now), std::move(members)};
}

struct Harness {
  // The clock moves only when a test advances it: the deadline thread sleeps on it. With a helper
  // program the status item lives in that process.
  explicit Harness(std::optional<std::filesystem::path> helper = std::nullopt, platform::MainThread* main = nullptr)
      : clock(false) {
    menu = std::make_unique<StatusMenu>(StatusMenu::Context{
        main ? *main : static_cast<platform::MainThread&>(shell), clock, threads, store, changes, app, app, app, app,
        app, [this] { return with_outside_words(shell.create_status_item()); }});
    EXPECT_TRUE(menu->install(helper));
    shell.drain_main();
  }
  ~Harness() {
    std::set<std::string> held;
    {
      std::lock_guard lock(app.mu);
      held = app.held;
    }
    for (const auto& n : held) app.release(n);
    menu.reset();
    threads.stop_and_join();
  }
  // Runs the main thread's tasks until `done` holds (the test's thread is the main thread).
  template <class F>
  bool pump(F done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      shell.drain_main();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::string badge(const std::string& node) {
    auto shown = shell.status_item()->shown();
    auto path = platform::find_status_menu_item(shown.menu, "node-" + node);
    if (!path) return "<none>";
    const auto* item = platform::status_menu_item_at(shown.menu, *path);
    return item->label.substr(item->label.rfind("  ") + 2);
  }
  std::string test_item() {
    auto shown = shell.status_item()->shown();
    auto path = platform::find_status_menu_item(shown.menu, "tray-delay-test");
    return path ? platform::status_menu_item_at(shown.menu, *path)->label : "<none>";
  }

  // The stored TUN setting, as a switch elsewhere would change it.
  void store_tun(bool on) {
    store.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { s.schema.engine.tun_enable = on; }); });
  }

  static core::Store english_store() {
    core::Store s{"", {}, {}, {}};
    s.schema.ui.lang = "en";
    return s;
  }

  platform::HeadlessShell shell;
  platform::ManualClock clock;
  platform::ThreadGroup threads;
  // The stored document (English, mihomo) and the configuration change whose lock a test holds.
  state::StoreService store{english_store()};
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};
  FakeApp app;
  std::unique_ptr<StatusMenu> menu;
};

TEST(TrayStatusMenu, LoaderShowsTheFirstGroupOfTheEnginesOrderAndTestsUntestedNodes) {
  Harness h;
  // A sing-box or override-made group is as good as a declared one: the engine's order decides.
  h.app.groups = {group("Proxy", "Selector", "♻️ Auto",
                        {{"♻️ Auto", "URLTest", {}}, {"HK", "Shadowsocks", 70}, {"JP", "Trojan", {}}}),
                  group("♻️ Auto", "URLTest", "HK", {{"HK", "Shadowsocks", 70}, {"SG", "Vmess", {}}}),
                  group("GLOBAL", "Selector", "Proxy", {{"Proxy", "Selector", {}}})};
  h.app.answers["JP"] = {bridge::DelayClass::timeout, 0, {}};
  h.app.answers[std::string("JP@") + std::string(bridge::kSecondProbeUrl)] = {bridge::DelayClass::ok, 120, {}};
  h.app.answers["SG"] = {bridge::DelayClass::skipped, 0, {}};
  h.menu->spawn_proxy_groups_refresh(false);
  ASSERT_TRUE(h.pump([&] { return h.badge("JP") == "review" && h.test_item() == "Test latency"; }))
      << h.badge("JP") << " " << h.test_item();
  auto s = h.menu->node_state();
  EXPECT_EQ(s.group, "Proxy");
  EXPECT_EQ(s.auto_group, "♻️ Auto");
  EXPECT_EQ(s.auto_members, (std::set<std::string>{"HK", "SG"}));
  EXPECT_EQ(s.samples["JP"], (DelaySample{120, true, std::string(bridge::kSecondProbeUrl), 0, 2}));
  EXPECT_EQ(s.failures["SG"], "skipped");
  EXPECT_EQ(h.badge("HK"), "50ms");  // a fresh result replaces the engine's 70
  EXPECT_EQ(h.app.probes_of("♻️ Auto"), 1);
  // The test ended with a reload of the groups; everything has a result, so no second test.
  EXPECT_EQ(h.app.probes_of("HK"), 1);
}

TEST(TrayStatusMenu, DeadlineSkipsWhatIsStillPendingAndALateAnswerChangesNothing) {
  Harness h;
  h.app.groups = {group("Proxy", "Selector", "A", {{"A", "ss", {}}, {"B", "ss", {}}})};
  h.app.held = {"B"};
  h.menu->with_node_state([](TrayNodeState& s) {
    s.group = "Proxy";
    s.nodes = {"A", "B"};
    s.now = "A";
    s.delays = {{"A", 1}, {"B", 1}};
  });
  h.menu->refresh_tray_menu();
  h.shell.drain_main();
  h.menu->dispatch_tray_action("tray-delay-test");
  EXPECT_EQ(h.test_item(), "Cancel latency test");
  ASSERT_TRUE(h.pump([&] { return h.badge("A") == "50ms" && h.app.probes_of("B") == 1; }));
  EXPECT_EQ(h.badge("B"), "Testing…");
  // The deadline thread sleeps on the manual clock until the 34-second budget is over.
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));
  h.clock.advance(34s);
  ASSERT_TRUE(h.pump([&] { return h.badge("B") == "skip"; }));
  EXPECT_EQ(h.test_item(), "Test latency");
  const auto generation = h.menu->node_state().generation;
  h.app.release("B");
  std::this_thread::sleep_for(50ms);
  h.shell.drain_main();
  EXPECT_EQ(h.badge("B"), "skip");
  EXPECT_EQ(h.menu->node_state().failures.at("B"), "skipped");
  EXPECT_EQ(h.menu->node_state().generation, generation);
}

TEST(TrayStatusMenu, SecondPressCancelsAndAStaleTestRestarts) {
  Harness h;
  h.app.groups = {group("Proxy", "Selector", "A", {{"A", "ss", {}}})};
  h.app.held = {"A"};
  h.menu->with_node_state([](TrayNodeState& s) {
    s.group = "Proxy";
    s.nodes = {"A"};
    s.delays = {{"A", 1}};
  });
  h.menu->refresh_tray_menu();
  h.shell.drain_main();
  h.menu->dispatch_tray_action("tray-delay-test");
  ASSERT_TRUE(h.pump([&] { return h.app.probes_of("A") == 1; }));
  h.menu->dispatch_tray_action("tray-delay-test");
  EXPECT_EQ(h.badge("A"), "cancel");
  EXPECT_EQ(h.test_item(), "Test latency");
  EXPECT_FALSE(h.menu->node_state().testing);

  // A test flagged as running for 120 s or more is stale: one press starts a new one.
  h.menu->with_node_state([&](TrayNodeState& s) {
    begin_tray_delay_test(s, h.clock.monotonic());
    s.failures.clear();
  });
  h.clock.advance(121s);
  const auto before = h.menu->node_state().generation;
  h.menu->dispatch_tray_action("tray-delay-test");
  auto s = h.menu->node_state();
  EXPECT_TRUE(s.testing);
  EXPECT_EQ(s.generation, before + 2);  // the stale one ended, the new one began
  EXPECT_EQ(h.test_item(), "Cancel latency test");
}

// A pick's reload on a big profile is slow: a latency test that begins and ends meanwhile leaves its
// result good, so the menu shows the pick; a reset (another configuration) does not.
TEST(TrayStatusMenu, AReloadThatMeetsALatencyTestStillShowsThePick) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "a reset meanwhile" : "a test meanwhile");
    Harness h;
    h.app.groups = {group("Proxy", "Selector", "B", {{"A", "ss", {}}, {"B", "ss", {}}})};
    h.menu->with_node_state([](TrayNodeState& s) {
      s.group = "Proxy";
      s.nodes = {"A", "B"};
      s.now = "A";
      s.delays = {{"A", 1}, {"B", 1}};
    });
    h.app.held = {"groups"};
    h.menu->selection_changed();
    ASSERT_TRUE(h.pump([&] {
      std::lock_guard lock(h.app.mu);
      return h.app.loads == 1;
    }));
    h.menu->with_node_state([&](TrayNodeState& s) {
      if (reset) {
        reset_tray_node_state(s);
        s.group = "Proxy";
        s.now = "A";
      } else {
        begin_tray_delay_test(s, h.clock.monotonic());
        end_tray_delay_test(s);
      }
    });
    h.app.release("groups");
    if (reset) {
      ASSERT_TRUE(h.pump([&] { return h.menu->threads_running() == 0; }));
      EXPECT_EQ(h.menu->node_state().now, "A");
    } else {
      ASSERT_TRUE(h.pump([&] { return h.menu->node_state().now == "B"; })) << h.menu->node_state().now;
      EXPECT_EQ(h.menu->node_state().delays.at("A"), 1u);  // the test's delays are kept
    }
  }
}

TEST(TrayStatusMenu, NoEngineGivesControllerAndEngineChangeCancels) {
  Harness h;
  h.app.running = false;
  h.menu->with_node_state([](TrayNodeState& s) {
    s.nodes = {"A", "B"};
    s.delays = {{"A", 1}, {"B", 1}};
  });
  h.menu->refresh_tray_menu();
  h.shell.drain_main();
  h.menu->start_tray_delay_test();
  ASSERT_TRUE(h.pump([&] { return h.badge("A") == "API" && h.badge("B") == "API"; }));
  EXPECT_FALSE(h.menu->node_state().testing);

  // The engine restarts with another process id while a probe is in flight.
  h.app.running = true;
  h.app.held = {"A"};
  h.app.groups = {};
  h.menu->start_tray_delay_test();
  ASSERT_TRUE(h.pump([&] { return h.app.probes_of("A") == 1; }));
  h.app.pid = 200;
  h.app.release("A");
  ASSERT_TRUE(h.pump([&] { return !h.menu->node_state().testing; }));
  auto s = h.menu->node_state();
  EXPECT_EQ(s.failures["A"], "cancelled");
}

TEST(TrayStatusMenu, ManyResultsArePushedInBatches) {
  Harness h;
  std::vector<TestGroup::Member> members;
  for (int i = 0; i < 300; ++i) members.push_back({"n" + std::to_string(i), "ss", {}});
  h.app.groups = {group("Proxy", "Selector", "n0", members)};
  h.menu->with_node_state([&](TrayNodeState& s) {
    s.group = "Proxy";
    for (const auto& m : members) s.nodes.push_back(m.name);
  });
  h.menu->refresh_tray_menu();
  h.shell.drain_main();
  const auto before = h.menu->node_pushes();
  h.menu->start_tray_delay_test();
  ASSERT_TRUE(h.pump([&] { return !h.menu->node_state().testing && h.badge("n299") == "50ms"; }));
  const auto pushes = h.menu->node_pushes() - before;
  EXPECT_LT(pushes, 100u) << "one push per result would be 300";
  EXPECT_EQ(h.app.resolved, std::vector<std::string>{"tray-baseline"});
}

TEST(TrayStatusMenu, DispatcherMapsEveryId) {
  Harness h;
  h.menu->with_node_state([](TrayNodeState& s) { s.group = "Proxy"; });
  for (std::string id :
       {"open", "tray-update", "quit", "lightweight-quit", "quit-light", "mode-global", "mode-foo", "toggle-proxy",
        "toggle-tun", "tray-copy-terminal", "node-HK 01", "node-", "profile-p2", "profile-", "tray-status", ""})
    h.menu->dispatch_tray_action(id);
  const std::set<std::string> expected = {"present:",      "present:settings",
                                          "quit",          "lightweight",
                                          "quit-light",    "mode:global",
                                          "proxy",         "tun:on",
                                          "copy",          "select:Proxy/HK 01",
                                          "select:Proxy/", "node-failed:node is not a member of this group",
                                          "profile:p2",    "profile:"};
  ASSERT_TRUE(h.pump([&] {
    std::lock_guard lock(h.app.mu);
    return h.app.actions.size() >= expected.size();
  }));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(h.app.mu);
  EXPECT_EQ(std::set<std::string>(h.app.actions.begin(), h.app.actions.end()), expected);
  EXPECT_EQ(h.app.actions.size(), expected.size());
}

// A switch clicked in the menu: its work between its notices, in order, each on the thread of its
// click. The system proxy's switch logs what it saw first and tells the pages and the menu only
// when it went through; the copy has no progress notice; TUN's switch has its own notices.
TEST(TrayStatusMenu, EachSwitchRunsItsWorkBetweenItsNotices) {
  struct Case {
    const char* id;
    std::optional<std::string> failure;
    std::vector<std::string> trail;
  };
  const std::vector<Case> cases = {
      {"mode-global", std::nullopt, {"progress core.mode tray-mode", "mode:global", "success core.mode tray-mode"}},
      {"mode-rule",
       "patch mode: HTTP 500",
       {"progress core.mode tray-mode", "mode:rule", "error core.mode tray-mode: patch mode: HTTP 500 [diagnostics]"}},
      {"toggle-proxy",
       std::nullopt,
       {"progress tray.proxy tray-proxy", "log toggle_sysproxy: enabled=true status=Running", "proxy", "proxy-status",
        "menu-refresh", "proxy-result tray-proxy"}},
      {"toggle-proxy",
       "Core is not running; cannot enable system proxy",
       {"progress tray.proxy tray-proxy", "log toggle_sysproxy: enabled=true status=Running", "proxy",
        "proxy-result tray-proxy: Core is not running; cannot enable system proxy"}},
      {"profile-p2",
       std::nullopt,
       {"progress tray.profile tray-profile", "profile:p2", "success tray.profile tray-profile"}},
      {"profile-p3",
       "profile p3 not found",
       {"progress tray.profile tray-profile", "profile:p3",
        "error tray.profile tray-profile: profile p3 not found [diagnostics]"}},
      {"tray-copy-terminal", std::nullopt, {"copy", "success tray.copyTerminalProxy tray-terminal-proxy"}},
      {"tray-copy-terminal",
       "Clipboard command exited abnormally: 1",
       {"copy",
        "error tray.copyTerminalProxy tray-terminal-proxy: Clipboard command exited abnormally: 1 [diagnostics]"}},
      {"toggle-tun", std::nullopt, {"tun:off"}},  // TUN is on in the store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.failure ? " failing" : ""));
    Harness h;
    h.store_tun(true);
    h.app.proxy_on = true;
    {
      std::lock_guard lock(h.app.mu);
      h.app.failure = c.failure;
      h.app.trail.clear();
    }
    h.menu->dispatch_tray_action(c.id);
    ASSERT_TRUE(h.pump([&] { return h.menu->threads_running() == 0; }));
    std::lock_guard lock(h.app.mu);
    EXPECT_EQ(h.app.trail, c.trail);
  }
}

TEST(TrayStatusMenu, EventsFromTheItemReachTheHandlers) {
  Harness h;
  auto* item = h.shell.status_item();
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->click("open"));
  EXPECT_TRUE(item->click("quit"));
  std::lock_guard lock(h.app.mu);
  EXPECT_EQ(h.app.actions, (std::vector<std::string>{"present:", "quit"}));
}

// A main thread that holds the jobs it is given until the test runs or drops them, as the shell's
// loop drops the jobs still queued when it ends.
struct HeldMain final : platform::MainThread {
  explicit HeldMain(platform::HeadlessShell& shell) : shell(shell) {}
  std::expected<void, std::string> dispatch_main(std::function<void()> task) override {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(task));
    return {};
  }
  bool on_main_thread() override { return shell.on_main_thread(); }
  std::size_t held() {
    std::lock_guard lock(mu);
    return jobs.size();
  }
  // Runs (or destroys unrun) the jobs held so far.
  void finish(bool run) {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(jobs);
    }
    if (run)
      for (auto& job : taken) job();
  }
  platform::HeadlessShell& shell;
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
};

TEST(TrayStatusMenu, RowsPushedFromAnotherThreadAnswerFalseWhenTheJobIsDropped) {
  platform::HeadlessShell shell;
  HeldMain main(shell);
  Harness h(std::nullopt, &main);
  main.finish(true);  // the item is made on the main thread
  h.menu->with_node_state([](TrayNodeState& s) { s.nodes = {"A"}; });
  h.menu->refresh_tray_menu();
  main.finish(true);
  ASSERT_TRUE(h.menu->delegate());
  for (bool run : {true, false}) {
    SCOPED_TRACE(run ? "job run" : "job dropped");
    const auto before = main.held();
    std::atomic<int> answer{-1};
    std::thread pusher(
        [&] { answer = h.menu->push_tray_node_rows("Nodes", h.menu->load_tray_menu_data().rows, false); });
    // The pusher waits for its job's answer while the job is held.
    for (int i = 0; i < 15000 && main.held() == before; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(main.held(), before + 1);
    EXPECT_EQ(answer.load(), -1);
    // The clock stands still: only the job's own answer (or its drop) lets the pusher go.
    main.finish(run);
    pusher.join();
    EXPECT_EQ(answer.load(), run ? 1 : 0);
  }
}

TEST(TrayStatusMenu, TheSpeedTitleGoesOutOnlyWhenItsTextChanges) {
  Harness h;
  for (const char* title : {" 1K/s\n 2K/s", " 1K/s\n 2K/s", " 1K/s\n 2K/s", " 1K/s\n 3K/s", " 1K/s\n 3K/s", ""})
    h.menu->show_speed(title);
  EXPECT_EQ(h.shell.drain_main(), 3);  // one main-thread job per distinct title
  EXPECT_EQ(h.menu->speed_sends(), 3u);
  const auto shown = h.shell.status_item()->shown();
  EXPECT_EQ(shown.title, "");
  EXPECT_EQ(shown.titles_set, 3);
}

// A helper that takes the first menu and two titles, then ends: the item comes back into this
// process, which has never shown the last title and must get it.
TEST(TrayStatusMenu, AStatusItemBackInThisProcessGetsTheTitleTheHelperHad) {
  core::fs::testing::TempDir dir;
  const auto lines = dir.path() / "lines";
  const auto program = dir.path() / "helper.sh";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nhead -n 3 > '" << lines.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Harness h(program);
  h.menu->show_speed("  9K/s\n  1K/s");
  h.menu->show_speed("  9K/s\n  1K/s");  // the helper shows it already
  h.menu->show_speed("  8K/s\n  1K/s");
  EXPECT_EQ(h.menu->speed_sends(), 2u);
  ASSERT_TRUE(h.pump([&] { return h.menu->delegate() != nullptr; }));  // the helper ended
  const std::string sent = core::fs::testing::slurp(lines);
  EXPECT_EQ(sent.substr(sent.find('\n') + 1), "{\"Speed\":\"  9K/s\\n  1K/s\"}\n{\"Speed\":\"  8K/s\\n  1K/s\"}\n");
  h.menu->show_speed("  8K/s\n  1K/s");
  h.shell.drain_main();
  EXPECT_EQ(h.shell.status_item()->shown().title, "  8K/s\n  1K/s");
  EXPECT_EQ(h.menu->speed_sends(), 3u);
}

// A helper that sends what no helper sends and then stays silent (a line that is not UTF-8, or one
// longer than any event without its end in sight): it is ended and the item comes back into this
// process, where clicks work again.
TEST(TrayStatusMenu, AHelperThatSendsNoEventIsEndedAndTheItemComesBack) {
  const struct {
    const char* name;
    const char* sends;
  } cases[] = {
      {"a line that is not UTF-8", "printf '{\"Click\":\"\\377\"}\\n'"},
      {"a line past the limit", "head -c 70000 /dev/zero | tr '\\0' a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::fs::testing::TempDir dir;
    const auto program = dir.path() / "helper.sh";
    {
      std::ofstream script(program);
      script << "#!/bin/sh\n" << c.sends << "\nexec sleep 600\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    Harness h(program);
    const auto pid = h.menu->helper_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(h.pump([&] { return h.menu->delegate() != nullptr; })) << "the helper was kept";
    EXPECT_FALSE(h.menu->helper_pid());
    EXPECT_NE(::kill(*pid, 0), 0) << "the helper still runs";
    EXPECT_TRUE(h.pump([&] { return !h.shell.status_item()->shown().menu.empty(); }));
  }
}

// A helper that floods the application with requests for a whole menu, then sends a click on an
// item named after a long node name and ends: one refresh waits for the main thread however many
// requests came (and one more follows it for those that came meanwhile), and the long click, a
// line of more than one read, is still an event.
TEST(TrayStatusMenu, AFloodOfRefreshRequestsLeavesOneWaiting) {
  core::fs::testing::TempDir dir;
  const auto program = dir.path() / "helper.sh";
  const std::string node(9000, 'x');
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nyes '\"RefreshMenu\"' | head -n 20000\nprintf '{\"Action\":\"node-" << node << "\"}\\n'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::HeadlessShell shell;
  HeldMain main(shell);
  Harness h(program, &main);
  const int builds_at_start = h.app.builds.load();
  // The helper has ended and its whole output has been read: the refresh, the click and the
  // restore of the item in this process wait for the main thread.
  for (int i = 0; i < 10000 && (h.menu->helper_pid() || main.held() < 3); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(h.menu->helper_pid());
  EXPECT_EQ(main.held(), 3u);
  for (int i = 0; i < 10 && main.held() > 0; ++i) main.finish(true);
  EXPECT_EQ(main.held(), 0u);
  // Two refreshes for the flood, one for the item back in this process (which builds its first
  // menu off the main thread, so it may come a little later).
  EXPECT_TRUE(h.pump([&] { return h.app.builds.load() - builds_at_start >= 3; }));
  EXPECT_EQ(h.app.builds.load() - builds_at_start, 3);
  EXPECT_TRUE(h.pump([&] {
    std::lock_guard lock(h.app.mu);
    return std::find(h.app.actions.begin(), h.app.actions.end(), "select:/" + node) != h.app.actions.end();
  }));
}

// The automatic latency test that follows every change of what the engine runs starts on the same
// few threads each time, however many nodes it has and however often it is started: an earlier
// test leaves no thread behind (its deadline's included, which waits on a clock that stands still).
TEST(TrayStatusMenu, TestsAfterEveryChangeRunOnAFixedFewThreads) {
  Harness h;
  std::vector<TestGroup::Member> members;
  for (int i = 0; i < 500; ++i) members.push_back({"n" + std::to_string(i), "ss", {}});
  h.app.groups = {group("Proxy", "Selector", "n0", members)};
  for (int change = 0; change < 30; ++change) {
    SCOPED_TRACE(change);
    const auto before = h.menu->node_state().generation;
    h.menu->configuration_changed();
    // Emptied, then a test began, and it has recorded a result (the change emptied the delays).
    ASSERT_TRUE(h.pump([&] {
      const auto s = h.menu->node_state();
      return s.generation >= before + 2 && !s.delays.empty();
    }));
    EXPECT_LE(h.threads.running(), LatencyRun::kWorkers + 2 + 2) << "the test's threads plus a loader and one more";
  }
  ASSERT_TRUE(h.pump([&] { return h.menu->threads_running() == 0; }));
  EXPECT_EQ(h.menu->latency_threads(), LatencyRun::kWorkers + 2);
  EXPECT_EQ(h.threads.running(), LatencyRun::kWorkers + 2);
}

// The helper is installed on the main thread while the speed feed and the groups loader already run
// on threads of their own, which read the helper's link at every title and row: the link is read
// and set without a race (a thread-sanitizer build reports the plain shared pointer it once was), and
// from the moment it is set what the feeds send reaches the helper.
TEST(TrayStatusMenu, FeedsRunningWhileTheHelperIsInstalledReachIt) {
  core::fs::testing::TempDir dir;
  const auto lines = dir.path() / "lines";
  const auto program = dir.path() / "helper.sh";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nexec cat > '" << lines.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::HeadlessShell shell;
  platform::ManualClock clock(false);
  platform::ThreadGroup threads;
  state::StoreService store{Harness::english_store()};
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};
  FakeApp app;
  auto menu = std::make_unique<StatusMenu>(
      StatusMenu::Context{shell, clock, threads, store, changes, app, app, app, app, app,
                          [&shell] { return with_outside_words(shell.create_status_item()); }});

  std::atomic<bool> go{true}, installed{false};
  std::atomic<int> after{0}, done{0};
  std::vector<std::thread> feeds;
  for (int i = 0; i < 3; ++i) {
    feeds.emplace_back([&, i] {
      for (int n = 0; go; ++n) {
        const bool was = installed;
        menu->show_speed(std::to_string(i) + "/" + std::to_string(n));
        (void)menu->push_tray_node_rows("PROXY", {}, false);
        if (was) ++after;
      }
      ++done;
    });
  }
  auto pump_until = [&](auto cond) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!cond() && std::chrono::steady_clock::now() < end) {
      shell.drain_main();  // rows pushed before the helper wait for the main thread
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  };
  pump_until([&] { return menu->speed_sends() > 20; });
  ASSERT_TRUE(menu->install(program));
  installed = true;
  EXPECT_TRUE(pump_until([&] { return after.load() > 300; }));
  go = false;
  EXPECT_TRUE(pump_until([&] { return done.load() == 3; }));
  for (auto& f : feeds) f.join();
  menu->show_speed("last");
  ASSERT_TRUE(menu->helper_pid());
  std::string sent;
  EXPECT_TRUE(pump_until([&] {
    sent = core::fs::testing::slurp(lines);
    return sent.find("{\"Speed\":\"last\"}\n") != std::string::npos;
  })) << sent.substr(0, 400);
  // The helper holds the menu's rows: rows of the same nodes after it travel as what changed.
  EXPECT_NE(sent.find("{\"NodeChanges\":"), std::string::npos) << "no rows reached the helper";
  menu.reset();
  threads.stop_and_join();
}

// ------------------------------------------------------------------ the baseline reachability check

const BaselineProbeUrls kUrls;

// Each result is its own notice (an unreachable network warns), from one source that a later
// check replaces, and every one offers the diagnostics.
TEST(TrayBaselineCheck, EachResultHasItsNoticeWithTheDiagnosticsAction) {
  using core::notices::NoticeKind;
  const struct {
    BaselineResult result;
    NoticeKind kind;
    const char* code;
  } cases[] = {
      {BaselineResult::Reachable, NoticeKind::Info, "tray.baselineReachable"},
      {BaselineResult::Unreachable, NoticeKind::Warning, "tray.baselineUnreachable"},
      {BaselineResult::TunActive, NoticeKind::Info, "tray.baselineTunActive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto n = baseline_notice(c.result);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.code, c.code);
    EXPECT_EQ(n.source, "tray-baseline");
    EXPECT_EQ(n.actions, std::vector{core::notices::NoticeAction::Diagnostics});
  }
}

// A selection that failed is an error notice of the menu's node source that offers the diagnostics,
// as any failed result is.
TEST(TrayStatusMenu, AFailedNodeSelectionIsAnErrorNoticeOfferingTheDiagnostics) {
  const auto n = node_failure_notice(core::Message::verbatim("node is not a member of this group"));
  EXPECT_EQ(n.kind, core::notices::NoticeKind::Error);
  EXPECT_EQ(n.code, "tray.node");
  EXPECT_EQ(n.source, "tray-node");
  EXPECT_EQ(n.details, "node is not a member of this group");
  EXPECT_EQ(n.actions, std::vector{core::notices::NoticeAction::Diagnostics});
}

TEST(TrayBaselineCheck, ResultFollowsTheTunSettingAndTheTwoProbes) {
  using R = BaselineResult;
  struct Case {
    const char* name;
    bool tun;
    std::set<std::string> answering;
    R published;
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {"TUN on: no request at all", true, {kUrls.first}, R::TunActive, {}},
      {"the first answers: the second is never asked", false, {kUrls.first}, R::Reachable, {kUrls.first}},
      {"only the second answers", false, {kUrls.second}, R::Reachable, {kUrls.first, kUrls.second}},
      {"neither answers", false, {}, R::Unreachable, {kUrls.first, kUrls.second}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.store_tun(c.tun);
    h.app.answering = c.answering;
    h.menu->spawn_baseline_check(h.menu->node_state().generation, {true, 100});
    h.menu.reset();  // waits for the check's thread
    EXPECT_EQ(h.app.direct, c.probed);
    EXPECT_EQ(h.app.published, std::vector<R>{c.published});
  }
}

// The check runs only for the engine of the test, still running, with no change or exit under way.
TEST(TrayBaselineCheck, NothingIsCheckedUnlessTheTestsEngineStillRunsUndisturbed) {
  struct Case {
    const char* name;
    EngineIdentity expected;
    std::function<void(Harness&)> setup;
  };
  const std::vector<Case> cases = {
      {"the engine stopped", {true, 100}, [](Harness& h) { h.app.running = false; }},
      {"another engine runs", {true, 100}, [](Harness& h) { h.app.pid = 200; }},
      {"no engine ran at the test", {false, 0}, [](Harness&) {}},
      {"a configuration change is under way", {true, 100}, [](Harness& h) { h.changes.set_changing(true); }},
      {"the application prepares to exit", {true, 100}, [](Harness& h) { (void)h.phase.begin_exit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.store_tun(true);  // a check that ran would publish without probing
    h.app.answering = {kUrls.first};
    c.setup(h);
    h.menu->spawn_baseline_check(h.menu->node_state().generation, c.expected);
    h.menu.reset();
    EXPECT_TRUE(h.app.direct.empty());
    EXPECT_TRUE(h.app.published.empty());
  }
}

TEST(TrayBaselineCheck, AtMostOneNoticeInTenMinutes) {
  Harness h;
  auto check = [&] {
    h.menu->spawn_baseline_check(h.menu->node_state().generation, {true, 100});
    EXPECT_TRUE(h.pump([&] { return h.threads.running() == 0; }));
    std::lock_guard lock(h.app.mu);
    return h.app.published.size();
  };
  EXPECT_EQ(check(), 1u);
  h.clock.advance(599s);
  EXPECT_EQ(check(), 1u);
  EXPECT_EQ(h.app.identity_reads, 2) << "the spaced-out check stops before it looks at anything";
  h.clock.advance(1s);
  EXPECT_EQ(check(), 2u);
}

TEST(TrayBaselineCheck, WhatMovedDuringTheProbeDropsTheResult) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> during_probe;
  };
  const std::vector<Case> cases = {
      {"a new test started", [](Harness& h) { h.menu->with_node_state([](TrayNodeState& s) { ++s.generation; }); }},
      {"the engine was restarted", [](Harness& h) { h.app.pid = 200; }},
      {"TUN was switched on", [](Harness& h) { h.store_tun(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.app.answering = {kUrls.first};
    h.app.on_direct = [&] { c.during_probe(h); };
    h.menu->spawn_baseline_check(h.menu->node_state().generation, {true, 100});
    ASSERT_TRUE(h.pump([&] { return h.threads.running() == 0; }));
    EXPECT_TRUE(h.app.published.empty());
  }

  // A configuration change holds its lock at the end of the probe.
  Harness h;
  auto change = h.changes.lock();
  h.menu->spawn_baseline_check(h.menu->node_state().generation, {true, 100});
  ASSERT_TRUE(h.pump([&] { return h.threads.running() == 0; }));
  EXPECT_TRUE(h.app.published.empty());
  change.unlock();
  // Nothing was published, so the next all-timeout test may check again at once.
  h.menu->spawn_baseline_check(h.menu->node_state().generation, {true, 100});
  ASSERT_TRUE(h.pump([&] { return h.threads.running() == 0; }));
  EXPECT_EQ(h.app.published, std::vector<BaselineResult>{BaselineResult::Unreachable});
}

TEST(TrayBaselineCheck, ASecondCheckWhileOneProbesEndsAtOnce) {
  Harness h;
  h.app.held = {"direct"};
  const auto generation = h.menu->node_state().generation;
  h.menu->spawn_baseline_check(generation, {true, 100});
  ASSERT_TRUE(h.pump([&] {
    std::lock_guard lock(h.app.mu);
    return h.app.direct.size() == 1;
  }));
  h.menu->spawn_baseline_check(generation, {true, 100});
  ASSERT_TRUE(h.pump([&] { return h.threads.running() == 1; }));
  // The first check's result is dropped (a new test began), so nothing would stop a second check
  // that had only waited for its turn.
  h.menu->with_node_state([](TrayNodeState& s) { ++s.generation; });
  h.app.release("direct");
  ASSERT_TRUE(h.pump([&] { return h.threads.running() == 0; }));
  EXPECT_EQ(h.app.identity_reads, 2);  // the first check's gate, before and after its probes
  EXPECT_EQ(h.app.direct.size(), 2u);  // the first check's two probes, none of a second
  EXPECT_TRUE(h.app.published.empty());
}

TEST(TrayBaselineCheck, StartsAfterATestWhoseEveryNodeTimedOutOnly) {
  for (const bool one_success : {false, true}) {
    SCOPED_TRACE(one_success ? "one node answered" : "every node timed out");
    Harness h;
    h.app.groups = {group("Proxy", "Selector", "A", {{"A", "ss", {}}, {"B", "ss", {}}})};
    h.app.answers["A"] = {bridge::DelayClass::timeout, 0, {}};
    h.app.answers["B"] = one_success ? bridge::NodeDelayOutcome{bridge::DelayClass::ok, 80, {}}
                                     : bridge::NodeDelayOutcome{bridge::DelayClass::timeout, 0, {}};
    h.app.answering = {kUrls.second};
    h.menu->with_node_state([](TrayNodeState& s) {
      s.group = "Proxy";
      s.nodes = {"A", "B"};
    });
    h.menu->start_tray_delay_test();
    // The test has ended with its reload of the groups (after a baseline check would have started),
    // and the menu's threads have all ended.
    ASSERT_TRUE(h.pump([&] {
      if (h.menu->node_state().testing) return false;
      std::lock_guard lock(h.app.mu);
      return h.app.loads >= 2 && h.menu->threads_running() == 0;
    }));
    EXPECT_EQ(h.app.published,
              one_success ? std::vector<BaselineResult>{} : std::vector<BaselineResult>{BaselineResult::Reachable});
  }
}

}  // namespace
}  // namespace velmoran::app::tray
