// test-label: sysproxy
// TUN switching against the stand-ins: the real supervisor starting the stand-in engine (its TUN
// copy installed through the osascript stand-in's administrator script), the networksetup
// stand-in holding the user's proxy settings and netstat reading the engine's simulated routes.
// On and off with and without the application's system proxy, refusals that change nothing, and
// failed enables that put back exactly the previous state.
#include "app/platform/tasks/user_action.h"
#include "app/network/tun/switch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine/digest.h"
#include "app/engine/ensure.h"
#include "app/engine/switch.h"
#include "app/state/config_change.h"
#include "app/engine/test_support.h"
#include "app/engine/tun_copy.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/network/tun/commands.h"
#include "app/network/tun/routes.h"
#include "app/network/tun/status.h"
#include "app/engine/bridge/controller.h"
#include "core/notices/notice_store.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/language/message_language.h"
#include "core/render/render.h"

using namespace velmoran::app;
using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;
using nlohmann::json;
using velmoran::core::StoreSchema;

namespace {

struct ProfileRenderer final : ConfigRenderer {
  std::expected<velmoran::core::render::RenderedConfig, velmoran::core::render::RenderError> render(
      const StoreSchema& store, bool) override {
    return velmoran::core::render::RenderedConfig{store.profiles.at(0).content, store.profiles.at(0).id, {}};
  }
};

// The engine side of a configuration change as the application answers it: the supervisor's half,
// the system proxy brought to the new port, the decision log kept in memory.
class Changes final : public EngineChangeSide {
 public:
  Changes(EngineHost& host, sysproxy::SysproxyController& sp) : EngineChangeSide(host), sp_(sp) {}
  void bump_takeover_revision() override { sysproxy::bump_takeover_revision(); }
  void decision_log(const std::string& line) override { log.push_back(line); }
  void after_change(const state::ConfigChangeReport& report) override { reports.push_back(report); }
  state::SystemProxyState system_proxy() override {
    auto port = sp_.enabled_port();
    return {port.has_value(), port.value_or(0)};
  }
  Result<void> reconcile_system_proxy(std::uint16_t port, bool on, bool tun) override {
    return sysproxy::reconcile_system_proxy(sp_, port, on, tun);
  }
  std::optional<velmoran::core::Message> tun_cleanup_report() override { return std::nullopt; }
  std::vector<std::string> log;
  std::vector<state::ConfigChangeReport> reports;

 private:
  sysproxy::SysproxyController& sp_;
};

// The supervisor's host and the switch's mediator over one store of the test; the listener
// settings change through the real configuration-change transaction.
class Host final : public EngineHost, public tun::TunMediator {
 public:
  Host(EngineFixture& f, sysproxy::SysproxyController& sp)
      : f_(f), sp_(sp), cell_(core_manager_new("", f.runtime(), f.env())) {}
  ~Host() override {
    if (auto m = cell_.current()) (void)stop_core(*m);
  }
  bool has_state() override { return true; }
  fs::path data_dir() override { return f_.data_dir(); }
  SupervisorCell& managers() override { return cell_; }
  state::ConfigChangeService& changes() override { return changes_service; }
  StatusCallback status_callback() override {
    return [](const CoreStatus&) {};
  }
  std::optional<std::uint16_t> system_proxy_port() override { return sp_.enabled_port(); }
  Result<> suspend_system_proxy_for_tun() override {
    auto s = sysproxy::suspend_system_proxy_for_tun(sp_);
    if (!s) return fail(std::move(s.error()));
    return {};
  }
  void emit_sysproxy_status() override {}
  ConfigRenderer& renderer() override { return renderer_; }
  SupervisorEnv supervisor_env() override { return f_.env(); }

  EngineSettings engine_settings() override {
    const StoreSchema now = doc();
    return {now.engine.tun_enable, now.engine.mixed_port, false};
  }
  Result<> save_tun_enable(bool enable) override {
    if (fail_saves) return fail(velmoran::core::Message::verbatim("Save failed: disk full"));
    edit([&](StoreSchema& s) { s.engine.tun_enable = enable; });
    ++saves;
    return {};
  }
  Result<> change_engine_settings(const std::function<void(velmoran::core::EngineConfig&)>& change) override {
    return changes_service.run([&](StoreSchema& doc) -> Result<> {
      change(doc.engine);
      return {};
    });
  }
  void refresh_status_menu() override {}

  // The document, changed in memory (the store is not saved in these tests).
  StoreSchema doc() { return service.snapshot()->schema; }
  void edit(const std::function<void(StoreSchema&)>& change) {
    service.write([&](state::StoreWriter& w) { w.replace([&](velmoran::core::Store& s) { change(s.schema); }); });
  }
  bool fail_saves = false;
  int saves = 0;

 private:
  EngineFixture& f_;
  sysproxy::SysproxyController& sp_;
  ProfileRenderer renderer_;
  SupervisorCell cell_;

 public:
  state::StoreService service{velmoran::core::Store{f_.data_dir() / "store.json", {}, {}, {}}};
  state::AppPhase phase;
  Changes change_side{*this, sp_};
  state::ConfigChangeService changes_service{service, phase, &change_side};
};

const json kUserProxy = {{"enabled", true}, {"server", "proxy.corp.example"}, {"port", 3128}};

class TunSwitch : public ::testing::Test, public EngineFixture {
 protected:
  // The test's thread stands for the user's command (the TUN copy may ask for administrator rights).
  const velmoran::platform::UserActionScope user_;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
    set_message_language("en");
    // The stand-in engine is the pinned release executable of this build.
    ReleaseTable t = platform_release_table();
    for (auto& a : t.assets)
      if (a.engine == "mihomo" && a.os == current_os() && a.arch == current_arch())
        a.binary_sha256 = *sha256_hex_file(engine);
    set_release_table(t);
    const std::uint16_t port = free_port();
    velmoran::core::Profile p;
    p.id = "p1";
    p.content = mihomo_config(port);
    host.edit([&](StoreSchema& s) {
      s.engine.mixed_port = port;
      s.profiles.push_back(p);
      s.active_profile = "p1";
    });
    services({{{"name", "Wi-Fi"},
               {"enabled", true},
               {"hardware_port", "Wi-Fi"},
               {"device", "en0"},
               {"web", kUserProxy},
               {"secure", kUserProxy}}});
  }
  void TearDown() override { set_message_language("zh"); }

  fs::path state() { return home.root() / "standin-state"; }
  void services(json list) { std::ofstream(state() / "networksetup.state.json") << json{{"services", list}}.dump(); }
  json wifi() {
    const json all = json::parse(read_text(state() / "networksetup.state.json"));
    for (const auto& s : all["services"])
      if (s["name"] == "Wi-Fi") return s;
    return nullptr;
  }
  bool user_proxy_in_place() {
    const json w = wifi();
    return w["web"] == kUserProxy && w["secure"] == kUserProxy;
  }
  void fault(const std::string& line) { std::ofstream(runtime() / "standin-faults", std::ios::app) << line << "\n"; }
  void start_regular() {
    auto t = host.changes().lock();
    ASSERT_TRUE(ensure_core(host));
    ASSERT_TRUE(wait_core_started(host));
  }
  bool utun_owns_default() {
    auto routes = tun::check_tun_routes(clock);
    return routes && !tun::default_route_owners(*routes).empty();
  }
  CoreStatus::State engine_state() { return core_manager_status(host.managers().current()).state; }
  std::string capture_state() {
    auto manager = host.managers().current();
    return tun::tun_capture_state(host.engine_settings().tun_enable, core_manager_status(manager).state,
                                  controller_endpoint_snapshot(manager), clock);
  }
  bool on_tun_copy() { return is_tun_binary_path(data_dir(), engine_binary_path(host.managers().current())); }

  sysproxy::SysproxyController controller{data_dir() / "sysproxy-journal.json"};
  Host host{*this, controller};
  platform::HeadlessShell shell;
  velmoran::core::notices::Notifications center;
  tun::TunContext ctx{host, controller, host.changes_service, host, shell, notifications::Publisher(&center)};

  std::vector<velmoran::core::notices::Notice> notices() {
    std::lock_guard lock(center.mu);
    return {center.notices.begin(), center.notices.end()};
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell.emitted()) out.push_back(e.event + " " + e.payload);
    return out;
  }
};

// The engine's refusal to listen is read from its log's tail: found after any amount of earlier
// output (bytes that are not UTF-8 included), and not when it lies only before the tail.
TEST(TunListenError, IsReadFromTheTailOfTheEnginesLog) {
  velmoran::app::test_support::TempHome home;
  const fs::path log = home.root() / "core-stdio.log";
  const std::string filler(4u << 20, 'i');  // four mebibytes of connection lines
  const std::string refusal = "level=error msg=\"Start TUN listening error: operation not permitted\"\n";
  struct Case {
    const char* what;
    std::string text;
    std::string marker;
  };
  const Case cases[] = {
      {"a short log", "level=info msg=start\n" + refusal, "Start TUN listening error: operation not permitted"},
      {"after a long log", "\xFF early\n" + filler + "\n" + refusal,
       "Start TUN listening error: operation not permitted"},
      {"only long before the tail", refusal + filler + "\nlevel=info msg=fine\n", ""},
      {"without a message", "Start TUN listening error msg=\"\"\n", " "},
      {"none", "level=info msg=fine\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log, c.text, 0600);
    EXPECT_EQ(tun::stdio_log_marker(log), c.marker);
  }
  EXPECT_EQ(tun::stdio_log_marker(home.root() / "missing.log"), "");
}

TEST_F(TunSwitch, OnAndOffWithTheSystemProxyOffSetsTheUserSettingsAsideAndBack) {
  start_regular();
  ASSERT_TRUE(tun::switch_tun_guarded(ctx, true)) << "enable";
  EXPECT_TRUE(host.engine_settings().tun_enable);
  EXPECT_EQ(host.changes_service.revision(), 1u);
  EXPECT_FALSE(host.changes_service.changing());
  EXPECT_TRUE(on_tun_copy());
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_TRUE(utun_owns_default());
  EXPECT_TRUE(fs::exists(controller.tun_journal_path()));
  EXPECT_EQ(wifi()["web"]["enabled"], false);
  EXPECT_EQ(capture_state(), "ready");

  auto off = tun::switch_tun_guarded(ctx, false);
  ASSERT_TRUE(off) << localized(off.error());
  EXPECT_FALSE(host.engine_settings().tun_enable);
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);  // switched off in place, through the controller
  EXPECT_FALSE(utun_owns_default());
  EXPECT_TRUE(user_proxy_in_place());
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
  EXPECT_EQ(capture_state(), "off");
  // TUN wanted while the engine runs without it (its device holds no route): not captured.
  EXPECT_EQ(
      tun::tun_capture_state(true, engine_state(), controller_endpoint_snapshot(host.managers().current()), clock),
      "inactive");
  ASSERT_TRUE(stop_core(*host.managers().current()));
  EXPECT_EQ(tun::tun_capture_state(true, engine_state(), std::nullopt, clock), "inactive");
}

// After a configuration change left the engine stopped, or a profile removal: the user's settings
// come back from the TUN journal while TUN is on, with one decision-log line of what the routing
// table shows; with TUN off no line is written.
TEST_F(TunSwitch, TheCleanupReportPutsTheUsersSettingsBackAndSaysWhatTheRoutesShow) {
  start_regular();
  ASSERT_TRUE(tun::switch_tun_guarded(ctx, true));
  ASSERT_EQ(wifi()["web"]["enabled"], false);
  auto r = tun::tun_cleanup_report(ctx);
  ASSERT_TRUE(r) << localized(r.error());
  EXPECT_TRUE(user_proxy_in_place());
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
  const fs::path log = runtime() / "core-decision.log";
  EXPECT_EQ(count_lines_with(log,
                             "tun cleanup: system_proxy_restored=true default_interface=en0 "
                             "sample_capture_interface=utun5"),
            1)
      << read_text(log);

  ASSERT_TRUE(stop_core(*host.managers().current()));
  EXPECT_EQ(count_lines_with(log, "sample_capture_interface=none/unknown"), 0);
  host.edit([](StoreSchema& s) { s.engine.tun_enable = false; });
  ASSERT_TRUE(tun::tun_cleanup_report(ctx));
  EXPECT_EQ(count_lines_with(log, "tun cleanup:"), 1);
}

TEST_F(TunSwitch, EnablingUnderTheApplicationsSystemProxyMakesNoSuspension) {
  start_regular();
  ASSERT_TRUE(sysproxy::enable_system_proxy(controller, host.doc().engine.mixed_port));
  ASSERT_TRUE(tun::switch_tun_guarded(ctx, true));
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
  EXPECT_EQ(controller.enabled_port(), host.doc().engine.mixed_port);
  EXPECT_EQ(wifi()["web"]["server"], "127.0.0.1");
  ASSERT_TRUE(tun::switch_tun_guarded(ctx, false));
  EXPECT_EQ(controller.enabled_port(), host.doc().engine.mixed_port);
  EXPECT_EQ(wifi()["web"]["server"], "127.0.0.1");
}

TEST_F(TunSwitch, RefusalsChangeNothing) {
  // The value already stored: nothing is read or written.
  EXPECT_TRUE(tun::switch_tun_guarded(ctx, false));
  EXPECT_FALSE(fs::exists(state() / "netstat.calls"));
  EXPECT_EQ(host.saves, 0);
  // Another tunnel holds the default route.
  std::ofstream(state() / "network.state.json")
      << json{{"routes",
               {{"inet",
                 json::array(
                     {{{"destination", "0/1"}, {"gateway", "10.8.0.1"}, {"flags", "UGSc"}, {"netif", "utun9"}}})}}}}
             .dump();
  auto r = tun::switch_tun_guarded(ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()),
            "Another tunnel owns the default route (utun9). Turn off TUN in the other proxy/VPN and retry");
  r = tun::switch_tun_guarded(ctx, true);
  ASSERT_FALSE(r);
  set_message_language("zh");
  const std::string chinese = localized(r.error());
  set_message_language("en");
  EXPECT_EQ(chinese, "已有其他隧道占用默认路由（utun9）。请关闭其他代理或 VPN 的 TUN 模式后重试");
  // Preparing to exit.
  ASSERT_TRUE(host.phase.begin_exit());
  EXPECT_EQ(localized(tun::switch_tun_guarded(ctx, true).error()),
            "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(host.changes_service.revision(), 3u);  // every guarded switch counts, the exit refusal does not
  EXPECT_FALSE(host.engine_settings().tun_enable);
  EXPECT_EQ(host.saves, 0);
  EXPECT_TRUE(user_proxy_in_place());
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
  EXPECT_EQ(engine_state(), CoreStatus::State::Stopped);
}

// The engine named through a link, as the run script names the stand-in: TUN goes on from the copy
// of the file behind the link and off again.
TEST_F(TunSwitch, AnEngineNamedThroughALinkRunsTun) {
  fs::remove(engine);
  fs::create_directories(home.root() / "links");
  fs::create_symlink(standin_engine_program(), home.root() / "links" / "mihomo");
  ScopedEnv named("VELMORAN_MIHOMO_BIN", (home.root() / "links" / "mihomo").string());
  start_regular();
  auto on = tun::switch_tun_guarded(ctx, true);
  ASSERT_TRUE(on) << localized(on.error());
  EXPECT_TRUE(on_tun_copy());
  EXPECT_EQ(engine_binary_path(host.managers().current()).filename(), "mihomo");
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_TRUE(utun_owns_default());
  ASSERT_TRUE(tun::switch_tun_guarded(ctx, false));
  EXPECT_FALSE(utun_owns_default());
  EXPECT_TRUE(user_proxy_in_place());
}

// An engine the TUN copy does not know is refused before the engine stops: the same process runs
// on (its connections and choices with it), nothing is saved, the user's settings stay.
TEST_F(TunSwitch, ARefusedCopyLeavesTheRunningEngineAsItWas) {
  ReleaseTable t = platform_release_table();
  for (auto& a : t.assets) a.binary_sha256.reset();
  set_release_table(t);
  start_regular();
  const auto pid = engine::core_run_state(host.managers().current());
  ASSERT_TRUE(pid);
  auto r = tun::switch_tun_guarded(ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()),
            "TUN was not turned on; the core runs as before: TUN runs only a core that Velmoran "
            "downloaded and verified; mihomo at " +
                engine.string() +
                " is not one, so it is not installed with administrator rights. Download the "
                "core in Settings, then turn TUN on again");
  EXPECT_EQ(engine::core_run_state(host.managers().current()), pid);
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_TRUE(running(static_cast<pid_t>(*pid)));
  EXPECT_EQ(host.saves, 0);
  EXPECT_FALSE(host.engine_settings().tun_enable);
  EXPECT_TRUE(user_proxy_in_place());
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
  EXPECT_EQ(count_lines_with(state() / "osascript.calls", "administrator privileges"), 0);
}

// A failed enable at each step, with the engine running before or not: the preference, the engine
// and the user's settings come back exactly, and a TUN engine that did not run before is stopped.
TEST_F(TunSwitch, AFailedEnableRestoresThePreviousState) {
  struct Case {
    const char* name;
    const char* fault;
    bool running_before;
    const char* error_start;
  };
  const Case cases[] = {
      {"engine refuses TUN", "tun_fail=operation not permitted", false,
       "TUN switch failed; restored previous running state: TUN capture failed: Start TUN listening error: operation "
       "not permitted"},
      {"engine refuses TUN while running", "tun_fail=1", true,
       "TUN switch failed; restored previous running state: TUN capture failed: Start TUN listening error: configure "
       "tun interface"},
      {"routes never appear", "tun_no_route=1", false,
       "TUN switch failed; restored previous running state: TUN core started, but no new utun route appeared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime() / "standin-faults");
    if (c.running_before) start_regular();
    fault(c.fault);
    auto r = tun::switch_tun_guarded(ctx, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(localized(r.error()).starts_with(c.error_start)) << localized(r.error());
    EXPECT_FALSE(host.engine_settings().tun_enable);
    EXPECT_TRUE(user_proxy_in_place());
    EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
    EXPECT_FALSE(utun_owns_default());
    if (c.running_before) {
      EXPECT_EQ(engine_state(), CoreStatus::State::Running);
      EXPECT_FALSE(on_tun_copy());
    } else {
      EXPECT_NE(engine_state(), CoreStatus::State::Running) << "the privileged engine stayed behind";
      EXPECT_FALSE(engine::core_run_state(host.managers().current()).has_value());
    }
    (void)stop_core(*host.managers().current());
  }
}

TEST_F(TunSwitch, ASaveFailureAfterTheRestartPutsThePreviousEngineBack) {
  start_regular();
  host.fail_saves = true;
  auto r = tun::switch_tun_guarded(ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Save failed: disk full");
  EXPECT_FALSE(host.engine_settings().tun_enable);
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_FALSE(on_tun_copy());
  EXPECT_TRUE(user_proxy_in_place());
  EXPECT_FALSE(fs::exists(controller.tun_journal_path()));
}

TEST(TunConfig, HotToggleNeedsTheFullCaptureShape) {
  const std::string full =
      "tun:\n  enable: false\n  auto-route: true\n  stack: gvisor\n  dns-mode: native\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\nsniffer:\n  enable: true\n";
  EXPECT_TRUE(tun::can_hot_toggle_tun(full));
  struct Case {
    std::string from, to;
  };
  const Case breaks[] = {{"stack: gvisor", "stack: system"},
                         {"auto-route: true", "auto-route: \"true\""},
                         {"dns-mode: native", "dns-mode: fake-ip"},
                         {"enhanced-mode: fake-ip", "enhanced-mode: redir-host"},
                         {"sniffer:\n  enable: true", "sniffer:\n  enable: false"},
                         {"sniffer:\n  enable: true\n", ""}};
  for (const auto& b : breaks) {
    std::string text = full;
    text.replace(text.find(b.from), b.from.size(), b.to);
    EXPECT_FALSE(tun::can_hot_toggle_tun(text)) << text;
  }
  EXPECT_FALSE(tun::can_hot_toggle_tun("tun: [unclosed"));

  auto on = tun::set_config_tun_enable("mixed-port: 7890\ntun:\n  stack: gvisor\n  enable: false\n", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, "mixed-port: 7890\ntun:\n  stack: gvisor\n  enable: true\n");
  EXPECT_EQ(tun::set_config_tun_enable("tun:\n  stack: gvisor\n", false), "tun:\n  stack: gvisor\n  enable: false\n");
  EXPECT_FALSE(tun::set_config_tun_enable("mixed-port: 7890\n", true));
  EXPECT_FALSE(tun::set_config_tun_enable("tun: true\n", true));
}

TEST_F(TunSwitch, TheCommandReportsTheResultAndEmitsTheStateItLeft) {
  using velmoran::core::notices::NoticeAction;
  using velmoran::core::notices::NoticeKind;
  std::ofstream(state() / "network.state.json")
      << json{{"routes",
               {{"inet",
                 json::array(
                     {{{"destination", "default"}, {"gateway", "10.8.0.1"}, {"flags", "UGSc"}, {"netif", "utun9"}}})}}}}
             .dump();
  auto refused = tun::set_tun_command(ctx, true);
  ASSERT_FALSE(refused);
  auto published = notices();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front().code, "tray.tun");
  EXPECT_EQ(published.front().kind, NoticeKind::Error);
  EXPECT_EQ(published.front().details, localized(refused.error()));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"tun://status false", R"(sysproxy://status {"enabled":false,"port":0})"}));

  // On, then off while the application's own proxy is on: the user's settings stay set aside and
  // the notice says so instead of a success.
  fs::remove(state() / "network.state.json");
  start_regular();
  ASSERT_TRUE(tun::set_tun_command(ctx, true));
  EXPECT_EQ(events().at(2), "tun://status true");
  // The success settles the earlier failure of the same operation.
  for (const auto& n : notices())
    if (n.code == "tray.tun") {
      EXPECT_TRUE(n.kind == NoticeKind::Success || n.resolved_at) << n.details;
    }
  controller.set_enabled_port(host.doc().engine.mixed_port);
  ASSERT_TRUE(tun::set_tun_command(ctx, false));
  const auto after = notices();
  const auto found =
      std::find_if(after.begin(), after.end(), [](const auto& n) { return n.code == "sysproxy.restorePending"; });
  ASSERT_NE(found, after.end());
  const auto pending = *found;
  EXPECT_EQ(pending.code, "sysproxy.restorePending");
  EXPECT_EQ(pending.kind, NoticeKind::Error);
  EXPECT_EQ(pending.source, "tun-switch");
  EXPECT_EQ(pending.actions, (std::vector<NoticeAction>{NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics}));
  EXPECT_TRUE(fs::exists(controller.tun_journal_path()));
}

// Through the configuration-change transaction: a real change restarts the running engine on the
// new settings and the system proxy follows the port; a port the engine cannot take puts the store,
// the engine and the system proxy back.
TEST_F(TunSwitch, LanAndPortChangesReachTheRunningEngineAndTheSystemProxy) {
  start_regular();
  ASSERT_TRUE(sysproxy::enable_system_proxy(controller, host.doc().engine.mixed_port));
  const auto configs = [&] {
    auto endpoint = controller_endpoint_snapshot(host.managers().current());
    EXPECT_TRUE(endpoint);
    return *bridge::controller_get_json(*endpoint, "/configs");
  };
  const auto pid_before = core_run_state(host.managers().current());
  auto lan = tun::change_listener_settings(ctx, [](velmoran::core::EngineConfig& e) { e.allow_lan = true; });
  ASSERT_TRUE(lan) << localized(lan.error());
  EXPECT_EQ(configs()["allow-lan"], true);
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_NE(core_run_state(host.managers().current()), pid_before) << "a real change restarts the engine";
  EXPECT_EQ(host.change_side.log.back(), "config change: Restart");
  EXPECT_TRUE(fs::exists(data_dir() / "store.json")) << "the change is saved";

  const std::uint16_t port = free_port();
  auto moved = tun::change_listener_settings(ctx, [port](velmoran::core::EngineConfig& e) { e.mixed_port = port; });
  ASSERT_TRUE(moved) << localized(moved.error());
  EXPECT_EQ(configs()["mixed-port"], port);
  EXPECT_EQ(host.engine_settings().mixed_port, port);
  EXPECT_EQ(controller.enabled_port(), port);
  EXPECT_EQ(wifi()["web"]["port"], port);
  EXPECT_EQ(wifi()["web"]["server"], "127.0.0.1");

  // A port the engine cannot take: the old settings come back, in the store and in the engine.
  std::uint16_t taken = 0;
  const int taken_fd = listen_loopback(taken);
  auto r = tun::change_listener_settings(ctx, [&](velmoran::core::EngineConfig& e) { e.mixed_port = taken; });
  ::close(taken_fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("Switch failed; restored previous state: ")) << localized(r.error());
  EXPECT_EQ(host.engine_settings().mixed_port, port);
  EXPECT_EQ(engine_state(), CoreStatus::State::Running);
  EXPECT_EQ(configs()["mixed-port"], port);
  EXPECT_EQ(controller.enabled_port(), port);
  EXPECT_EQ(wifi()["web"]["port"], port);
  ASSERT_EQ(host.change_side.reports.size(), 3u);
  EXPECT_FALSE(host.change_side.reports.back().success);

  // With the engine stopped the change is only saved.
  ASSERT_TRUE(stop_core(*host.managers().current()));
  ASSERT_TRUE(tun::change_listener_settings(ctx, [](velmoran::core::EngineConfig& e) { e.allow_lan = false; }));
  EXPECT_EQ(host.change_side.log.back(), "config change: PersistOnly");
  EXPECT_EQ(engine_state(), CoreStatus::State::Stopped);
}

}  // namespace
