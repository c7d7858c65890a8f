// test-label: guard
// The runtime health watchdog: the system proxy of a dead engine turned off after three cycles,
// the count cleared by an engine that comes back, and the periodic capture every 24 cycles.
#include "app/network/guard/watchdog.h"

#include <thread>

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
using testing::HttpServer;
using testing::status_reply;

class Watchdog : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    port_ = server_.port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    host_.schema.engine.mixed_port = port_;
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
  HttpServer server_{[this](const std::string& line) {
    if (line.find(" http://") != std::string::npos) return status_reply(proxied_ok_ ? 204 : 502);
    return status_reply(200);
  }};
  std::uint16_t port_ = 0;
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
  HealthWatchdog watchdog_{host_};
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

TEST_F(Watchdog, TunOnLeavesTheSystemProxyToTheTunHealth) {
  host_.status = engine::CoreStatus::stopped();
  host_.schema.engine.tun_enable = true;
  for (int i = 0; i < 5; ++i) watchdog_.cycle();
  EXPECT_TRUE(controller_->enabled_port().has_value());
  EXPECT_EQ(host_.tun_cycles.load(), 5);
}

TEST_F(Watchdog, EveryTwentyFourthCycleCapturesFaultEvidence) {
  proxied_ok_ = false;
  for (int i = 0; i < 23; ++i) watchdog_.cycle();
  EXPECT_FALSE(capture_busy_flag().load());
  watchdog_.cycle();
  // The capture runs on its own thread; it releases the busy flag when it ends.
  for (int i = 0; i < 2000 && (capture_busy_flag().load() || !fs::exists(data() / kFaultFileName)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(capture_busy_flag().load());
  auto file = load_fault_evidence_file(data() / kFaultFileName);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->latest.proxy_https.primary, (ProbeOutcome{"http_status", 502}));
}

}  // namespace
}  // namespace velmoran::app::guard
