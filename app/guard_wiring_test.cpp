// test-label: guard
// The runtime health watchdog's TUN half over the real wiring: the application set up over a data
// directory whose engine is the stand-in, TUN switched on through the command table (its copy
// installed through the osascript stand-in's administrator script), the routing table read through
// the netstat stand-in, the tunnel probes answered by a loopback server, and the clock the test's.
// When another program takes the default route, the watchdog re-establishes TUN through the
// wiring's own switch: the engine captures again, both switches are counted and the change flag is
// down again.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/engine/test_support.h"
#include "app/guard_app_test_support.h"
#include "app/network/guard/watchdog.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One Shadowsocks node in a selector, everything direct.
std::string profile_text(std::uint16_t port) {
  return "mixed-port: " + std::to_string(port) +
         "\nmode: rule\nproxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
         "password: p}\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [n1]}\nrules:\n  - MATCH,DIRECT\n";
}

class WatchdogWiring : public test_support::GuardedApp {
 protected:
  WatchdogWiring() : GuardedApp(profile_text) {
    // The stand-in engine of the build is the pinned release executable: its TUN copy may be made.
    engine::set_release_table(engine::platform_release_table());
  }

  fs::path route_file(pid_t pid) { return standins() / ("engine-tun." + std::to_string(pid) + ".json"); }
  std::string decisions() { return test_support::read_file(data() / "runtime" / "core-decision.log"); }
};

TEST_F(WatchdogWiring, TakeoverDriftIsReEstablishedThroughTheWiringsSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
  ASSERT_TRUE(set_up_app());
  set_message_language("en");
  ASSERT_EQ(call("core_start"), "null");
  ASSERT_EQ(call("set_tun", {{"enable", true}}), "null");
  const pid_t first = engine_pid();
  ASSERT_TRUE(fs::exists(route_file(first))) << "the engine's TUN holds the default route";

  guard::HealthWatchdog watchdog(wiring_.guard_context());
  auto step = [&] {
    watchdog.cycle();
    clock_.jump(5s);
  };
  step();
  const auto revision = state().changes->revision();
  fs::remove(route_file(first));  // another program took the default route
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 0) << "one cycle of drift is not enough";
  EXPECT_EQ(state().changes->revision(), revision);
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 1);
  EXPECT_EQ(state().changes->revision(), revision + 2) << "the switch off and the switch on are both counted";
  EXPECT_FALSE(state().changes->changing());
  EXPECT_TRUE(core::open_store(data())->schema.engine.tun_enable);
  // The engine captures again: its routes are back, and the next cycle sees no drift.
  const pid_t now = engine_pid();
  ASSERT_NE(now, 0);
  EXPECT_TRUE(fs::exists(route_file(now)));
  EXPECT_NE(decisions().find("tun drift: re-established (attempt 1/3, pid=" + std::to_string(first) + ")"),
            std::string::npos)
      << decisions();
  EXPECT_EQ(notices("tun.reestablished"), 1);
  // After the 120 s hold the route check finds the TUN's route again: the episode is over.
  clock_.jump(120s);
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 0);
  EXPECT_EQ(state().changes->revision(), revision + 2);
}

}  // namespace
}  // namespace velmoran::app
