// test-label: guard
// The runtime health watchdog: the system proxy of a dead engine turned off after three cycles,
// the count cleared by an engine that comes back, and the periodic capture every 24 cycles.
#include "app/network/guard/watchdog.h"

#include <linux/capability.h>
#include <sys/xattr.h>

#include <thread>

#include "app/engine/tun_copy.h"

#include "app/network/guard/capture.h"
#include "app/network/guard/fault_evidence.h"
#include "app/network/guard/test_support.h"
#include "app/network/sysproxy/enable.h"

namespace velmoran::app::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::GuardTest;
using testing::HttpRequest;
using testing::HttpServer;
namespace reply = testing::reply;

class Watchdog : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    port_ = server_.port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    host_.edit_store([&](core::StoreSchema& s) { s.engine.mixed_port = port_; });
    host_.endpoint = bridge::ControllerEndpoint{port_, "s3cret"};
    // The user's own proxy was set aside in the journal; the services point at the engine now.
    core::sysproxy::ServiceSnapshot users;
    users.web = core::sysproxy::ProxyEndpoint{"10.0.0.2", 3128};
    users.bypass = "";
    ASSERT_TRUE(sysproxy::write_sysproxy_journal(*controller_, port_, {{"Wi-Fi", users}}));
    controller_->set_enabled_port(port_);
    services({service("Wi-Fi", "en0",
                      {{"web", endpoint("127.0.0.1", port_)},
                       {"secure", endpoint("127.0.0.1", port_)},
                       {"socks", endpoint("127.0.0.1", port_)}})});
  }
  std::atomic<bool> proxied_ok_{true};
  HttpServer server_{[this](const HttpRequest& r) {
    if (r.line.find(" http://") != std::string::npos) return testing::relayed_probe(proxied_ok_);
    if (r.line.starts_with("GET /version")) return reply::version_mihomo();
    return reply::unknown_path();
  }};
  std::uint16_t port_ = 0;
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
  HealthWatchdog watchdog_{host_.context};
};

TEST_F(Watchdog, ADeadEngineTurnsTheSystemProxyOffAfterThreeCycles) {
  host_.status = engine::CoreStatus::crashed("boom");
  watchdog_.cycle();
  host_.status = engine::CoreStatus::running();  // back in the second cycle: the count starts over
  watchdog_.cycle();
  EXPECT_EQ(watchdog_.core_dead_count(), 0);
  host_.status = engine::CoreStatus::crashed("boom");
  watchdog_.cycle();
  watchdog_.cycle();
  EXPECT_TRUE(controller_->enabled_port().has_value()) << "two dead cycles are not enough";
  watchdog_.cycle();
  EXPECT_FALSE(controller_->enabled_port().has_value());
  EXPECT_EQ(live("Wi-Fi")["web"]["server"], "10.0.0.2") << "the user's settings are back";
  EXPECT_EQ(host_.events_named("sysproxy://status").size(), 1u);
  auto notices = host_.notice_history();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].code, "sysproxy.coreDead");
  EXPECT_EQ(notices[0].source, "tun-health");
  ASSERT_EQ(host_.decisions.size(), 1u);
  EXPECT_EQ(host_.decisions[0],
            "sysproxy health: core dead 3 cycles; system proxy disabled (core=Crashed(\"boom\"), pid=" +
                std::to_string(::getpid()) + ")");
}

TEST_F(Watchdog, TunOnLeavesTheSystemProxyAlone) {
  host_.status = engine::CoreStatus::stopped();
  host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = true; });
  for (int i = 0; i < 5; ++i) watchdog_.cycle();
  EXPECT_TRUE(controller_->enabled_port().has_value());
  EXPECT_EQ(watchdog_.core_dead_count(), 0);
}

TEST_F(Watchdog, EveryTwentyFourthCycleCapturesFaultEvidence) {
  proxied_ok_ = false;
  for (int i = 0; i < 23; ++i) watchdog_.cycle();
  EXPECT_FALSE(CaptureTicket::busy());
  watchdog_.cycle();
  // The capture runs on its own thread; it frees the capture's slot when it ends.
  for (int i = 0; i < 2000 && (CaptureTicket::busy() || !fs::exists(data() / kFaultFileName)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(CaptureTicket::busy());
  auto file = load_fault_evidence_file(data() / kFaultFileName);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->latest.proxy_https.primary, (ProbeOutcome{"http_status", 502}));
}

// The TUN half, on the manual clock: the tunnel, the controller and the mixed port are one loopback
// server whose answers the test sets; the TUN's default route is the stand-in engine's simulated
// utun as netstat shows it.
class TunWatchdog : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port);
    set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    host_.edit_store([&](core::StoreSchema& s) { s.engine.mixed_port = server_.port; });
    host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = true; });
    host_.endpoint = bridge::ControllerEndpoint{server_.port, "s3cret"};
    services({service("Wi-Fi", "en0")});
    utun(true);
    // The periodic capture is the other fixture's: its slot is held here, so that no capture
    // thread outlives the test's host.
    held_capture_.emplace(CaptureTicket::try_take());
  }
  void TearDown() override {
    held_capture_.reset();
    GuardTest::TearDown();
  }
  std::optional<CaptureTicket> held_capture_;
  // The simulated utun of a running stand-in engine (this process stands for it): it holds the
  // default route while present.
  void utun(bool present) {
    const fs::path f = dir_ / ("engine-tun." + std::to_string(::getpid()) + ".json");
    if (present)
      std::ofstream(f) << json{{"pid", ::getpid()}, {"device", "utun5"}}.dump();
    else
      fs::remove(f);
  }
  // An executable that passes as the authorized TUN copy: root's, our group, 0750, with exactly the
  // two network capabilities, permitted and effective.
  bool authorize() {
    if (::geteuid() != 0) return false;
    const fs::path exe = dir_ / "mihomo";
    std::ofstream(exe) << "#!/bin/sh\n";
    if (::chown(exe.c_str(), 0, ::getegid()) != 0 || ::chmod(exe.c_str(), 0750) != 0) return false;
    vfs_cap_data caps{};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    caps.data[0].permitted = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_BIND_SERVICE);
    if (::setxattr(exe.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0) return false;
    host_.executable = exe;
    return engine::tun_copy_is_authorized(exe);
  }
  // One cycle, then the 5 seconds to the next.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      watchdog_.cycle();
      clock_.advance(5s);
    }
  }
  bool logged(const std::string& part) {
    for (const auto& d : host_.decisions)
      if (d.find(part) != std::string::npos) return true;
    return false;
  }
  int published(const std::string& code) {
    int n = 0;
    for (const auto& notice : host_.notice_history())
      if (notice.code == code) ++n;
    return n;
  }
  std::atomic<bool> tunnel_ok_{true}, proxied_ok_{true}, global_ok_{true}, controller_ok_{true};
  HttpServer server_{[this](const HttpRequest& r) -> testing::Answer {
    const std::string& line = r.line;
    if (line.find(" http://") != std::string::npos)
      return testing::relayed_probe(proxied_ok_ && (global_ok_ || line.find("/g") == std::string::npos));
    // A controller in trouble takes the connection and closes it without a word.
    if (line.starts_with("GET /version")) return controller_ok_ ? reply::version_mihomo() : std::string();
    return testing::relayed_probe(tunnel_ok_);
  }};
  platform::ManualClock clock_{false};
  FakeHost host_{clock_, data(), *controller_};
  HealthWatchdog watchdog_{host_.context};
};

TEST_F(TunWatchdog, FailuresCountAfterTheGraceAndAnUnresponsiveCoreIsRestartedTwiceThenTurnedOff) {
  tunnel_ok_ = false;
  controller_ok_ = false;
  step(6);  // 30 s of grace: nothing counted
  EXPECT_EQ(watchdog_.failure_count(), 0);
  EXPECT_TRUE(logged("tun health: startup grace 30s (pid="));
  step(2);
  EXPECT_EQ(watchdog_.failure_count(), 2);
  step();
  EXPECT_EQ(host_.graceful_restarts.load(), 1);
  EXPECT_EQ(watchdog_.restarts_used(), 1);
  EXPECT_TRUE(logged("tun health: layer=core physical=false node=false pid="));
  EXPECT_TRUE(logged("core restart signalled (used 1/2"));
  EXPECT_EQ(published("tun.coreUnresponsive"), 1);
  // 90 s without TUN checks after the signal.
  const auto decisions = host_.decisions.size();
  step(17);
  EXPECT_EQ(host_.decisions.size(), decisions);
  step(3);
  EXPECT_EQ(watchdog_.restarts_used(), 2);
  step(17 + 3);
  // The budget is used: the switch-off is refused while the engine is not the authorized copy.
  EXPECT_EQ(host_.graceful_restarts.load(), 2);
  EXPECT_TRUE(host_.switches.empty());
  EXPECT_TRUE(logged("tun health: recovery failed: TUN core requires re-authorization; toggle TUN manually"));
  EXPECT_EQ(published("tun.disableFailed"), 1);
  step(3);
  EXPECT_EQ(published("tun.disableFailed"), 1) << "once per episode";
  if (!authorize()) GTEST_SKIP() << "the authorized copy needs root";
  step(3);
  EXPECT_EQ(host_.switches, (std::vector<bool>{false}));
  EXPECT_EQ(host_.changes.revision(), 1u);
  EXPECT_EQ(host_.unmarked_switches.load(), 0) << "every switch runs marked as a change";
  EXPECT_FALSE(host_.changes.changing());
  EXPECT_TRUE(logged("tun health: TUN disabled (core=Running, restarts used 2/2, pid="));
  EXPECT_EQ(published("tun.disabled"), 1);
  EXPECT_EQ(host_.events_named("tun://status").back().second, "false");
}

TEST_F(TunWatchdog, OnlyTheTunnelFailingIsConfirmedRestartedOnceThenTheUserIsAskedToSwitchNodes) {
  step(6);
  tunnel_ok_ = false;
  step(3);
  EXPECT_TRUE(logged("tun health: layer=tunnel physical=true node=true pid="));
  EXPECT_TRUE(logged("only the tunnel path failed; confirming (1/2)"));
  EXPECT_EQ(host_.graceful_restarts.load(), 0);
  step(3);
  EXPECT_TRUE(logged("only the tunnel path failed (confirmed 2/2); restarting"));
  EXPECT_EQ(host_.graceful_restarts.load(), 1);
  EXPECT_EQ(published("tun.wedgeRestart"), 1);
  step(17 + 6);  // the hold, then two diagnoses
  EXPECT_EQ(host_.graceful_restarts.load(), 1) << "no second restart for the tunnel";
  EXPECT_TRUE(logged("tunnel-only failure recurred after restart"));
  EXPECT_EQ(published("tun.nodeUnstable"), 1);
  // Health comes back: the episode's notices are resolved and the layer forgotten.
  tunnel_ok_ = true;
  step();
  EXPECT_TRUE(logged("tun health: recovered from layer=tunnel"));
  EXPECT_EQ(watchdog_.last_layer(), HealthWatchdog::Layer::None);
  for (const auto& n : host_.notice_history())
    if (n.source == "tun-health") {
      EXPECT_TRUE(n.resolved_at.has_value()) << n.code;
    }
}

TEST_F(TunWatchdog, ANodeThatStaysUnreachableAsksOnceAndAMissingNetworkHolds) {
  step(6);
  tunnel_ok_ = false;
  global_ok_ = false;  // the engine reaches mainland-China endpoints, not the global ones
  step(3);
  EXPECT_TRUE(logged("tun health: layer=node physical=true node=false pid="));
  EXPECT_TRUE(logged("node unreachable; holding"));
  EXPECT_EQ(published("tun.nodeUnstable"), 0);
  step(3);
  EXPECT_TRUE(logged("node unreachable persisted (2/2); notifying user to switch node"));
  EXPECT_EQ(published("tun.nodeUnstable"), 1);
  const auto decisions = host_.decisions.size();
  step(3);
  EXPECT_EQ(published("tun.nodeUnstable"), 1);
  EXPECT_EQ(host_.decisions.size(), decisions + 3) << "the same verdict again logs only its probe failures";

  proxied_ok_ = false;  // nothing answers through the engine either: no network at all
  step(3);
  EXPECT_TRUE(logged("tun health: layer=upstream physical=false node=false"));
  step(6);
  EXPECT_EQ(host_.graceful_restarts.load(), 0);
  EXPECT_TRUE(host_.switches.empty());
}

TEST_F(TunWatchdog, AStoppedEngineCountsAtOnceAndTunIsSwitchedOff) {
  if (!authorize()) GTEST_SKIP() << "the authorized copy needs root";
  host_.status = engine::CoreStatus::stopped();
  host_.pid.reset();
  step(2);
  EXPECT_EQ(watchdog_.failure_count(), 2);
  step();
  EXPECT_EQ(host_.switches, (std::vector<bool>{false}));
  EXPECT_TRUE(logged("tun health: TUN disabled (core=Stopped, restarts used 0/2, pid=-)"));
  EXPECT_EQ(host_.changes.revision(), 1u);
  // TUN is off now: the view is forgotten and the system-proxy health takes over.
  step();
  EXPECT_EQ(watchdog_.failure_count(), 0);
}

TEST_F(TunWatchdog, DriftIsReEstablishedThreeTimesThenTheWatchdogGivesUp) {
  if (!authorize()) GTEST_SKIP() << "the authorized copy needs root";
  step();
  utun(false);  // another program took the default route
  step();
  EXPECT_TRUE(host_.switches.empty()) << "one cycle of drift is not enough";
  step();
  EXPECT_EQ(host_.switches, (std::vector<bool>{false, true}));
  EXPECT_EQ(host_.changes.revision(), 2u) << "each switch of the re-establish is counted";
  EXPECT_EQ(host_.unmarked_switches.load(), 0) << "every switch runs marked as a change";
  EXPECT_FALSE(host_.changes.changing());
  EXPECT_TRUE(logged("tun drift: re-established (attempt 1/3, pid="));
  EXPECT_EQ(published("tun.reestablished"), 1);
  // 120 s without a route check, then the next attempts.
  step(24);
  EXPECT_EQ(host_.switches.size(), 2u);
  step(2 + 24 + 2 + 24 + 2);
  EXPECT_EQ(watchdog_.reestablish_attempts(), 3);
  EXPECT_EQ(host_.switches.size(), 6u);
  EXPECT_TRUE(logged("tun drift: re-established (attempt 3/3, pid="));
  EXPECT_TRUE(logged("tun drift: give up after 3 re-establishes; manual recovery required"));
  EXPECT_EQ(published("tun.takeoverGiveUp"), 1);
  step(10);
  EXPECT_EQ(published("tun.takeoverGiveUp"), 1);
  // The route comes back: the episode ends.
  utun(true);
  step();
  EXPECT_EQ(watchdog_.reestablish_attempts(), 0);
}

TEST_F(TunWatchdog, AnExternalProxyIsReportedOnceAndBlocksTheReEstablish) {
  services({service("Wi-Fi", "en0", {{"web", endpoint("10.0.0.9", 8080)}})});
  step();
  EXPECT_EQ(published("tun.externalProxy"), 1);
  step(3);
  EXPECT_EQ(published("tun.externalProxy"), 1) << "kept open, not repeated";
  utun(false);
  step(2);
  EXPECT_TRUE(host_.switches.empty());
  EXPECT_TRUE(
      logged("tun drift: re-establish failed: External system proxy detected; please toggle the TUN switch manually "
             "to recover"));
  auto history = host_.notice_history();
  auto manual = std::find_if(history.begin(), history.end(), [](auto& n) { return n.code == "tun.manualRecovery"; });
  ASSERT_NE(manual, history.end());
  EXPECT_EQ(manual->details, "External system proxy detected; please toggle the TUN switch manually to recover");
  services({service("Wi-Fi", "en0")});
  step();
  for (const auto& n : host_.notice_history())
    if (n.code == "tun.externalProxy") {
      EXPECT_TRUE(n.resolved_at.has_value());
    }
}

class ServiceProxyState : public GuardTest {};

TEST_F(ServiceProxyState, AnyKindOfProxyOnAnyServiceCounts) {
  struct Case {
    const char* name;
    json extra;
    bool expected;
  };
  const Case cases[] = {
      {"nothing set", json::object(), false},
      {"a SOCKS proxy", {{"socks", endpoint("10.0.0.9", 1080)}}, true},
      {"an automatic configuration URL", {{"auto_proxy_url", {{"enabled", true}, {"url", "http://wpad/p.pac"}}}}, true},
      {"automatic discovery alone", {{"auto_discovery", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services({service("Ethernet", "en1"), service("Wi-Fi", "en0", c.extra)});
    auto state = read_service_proxy_state();
    ASSERT_TRUE(state) << localized(state.error());
    EXPECT_EQ(*state, c.expected);
  }
  // A service whose query fails, and no proxy anywhere: that service's error, named.
  services({service("Ethernet", "en1"), service("Wi-Fi", "en0")});
  control("networksetup", {{"only_service", "Wi-Fi"},
                           {"only", "-getwebproxy"},
                           {"fail_status", 1},
                           {"fail_stdout", "** Error: The parameters were not valid.\n"}});
  auto state = read_service_proxy_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(localized(state.error()).starts_with("Wi-Fi: ")) << localized(state.error());
}

}  // namespace
}  // namespace velmoran::app::guard
