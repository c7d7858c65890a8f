// test-label: engine
// The pieces of the readiness, exit and TUN health watches: the engine's last error line, the
// restart budget, the TUN decision and one TUN health watch driven cycle by cycle.
#include <gtest/gtest.h>

#include "app/engine/manager_internal.h"
#include "app/engine/spawn.h"
#include "app/engine/test_support.h"
#include "app/engine/tun_health.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;

// Checks the parts behind the engine watches in isolation, then one watch as a whole. The log and
// config tests feed literal text to a parser and compare the result, where an empty optional means
// nothing usable was found. The restart budget runs on hand-made times and the capture decision on
// scripted probes. The last test joins these parts: a real child process, a manager cell, a log
// naming the interface and a manual clock, which must be advanced only once the watch is asleep on
// it.
TEST(LastCoreErrorLine, TakesTheLastErrorLineAndCondensesIt) {
  velmoran::app::test_support::TempHome home;
  const fs::path runtime = home.root();
  auto line = [&](const std::string& log) {
    write_file(runtime / "core-stdio.log", log);
    return last_core_error_line(runtime);
  };
  EXPECT_EQ(line("time=\"t\" level=fatal msg=\"listen tcp 127.0.0.1:7890: bind: address already in use\"\n"),
            "listen tcp 127.0.0.1:7890: bind: address already in use");
  EXPECT_EQ(line("level=error msg=\"first\"\ninfo\nlevel=error msg=\"second\"\n\n   \n"), "second");
  // Without a msg field the text after the level is used, with each run of spaces or tabs folded
  // into one space.
  EXPECT_EQ(line("time=1 level=error   something   went\twrong\n"), "something went wrong");
  EXPECT_EQ(line("level=error\n"), "");  // matches, condenses to nothing
  EXPECT_EQ(line("panic: runtime error\r\ngoroutine 1\n"), "panic: runtime error");
  EXPECT_EQ(line("{\"level\":\"error\",\"msg\":\"x\"}\n"), "{\"level\":\"error\",\"msg\":\"x\"}");
  EXPECT_EQ(line("level=error msg=\"unterminated\n"), "level=error msg=\"unterminated");
  EXPECT_EQ(line("all fine\n"), std::nullopt);
  const std::string longer(500, 'x');
  // The cut comes after 200 characters: the 6 of "FATAL " plus 194 of the 500 x's, then the
  // ellipsis. The match also accepts upper case.
  EXPECT_EQ(line("FATAL " + longer + "\n"), "FATAL " + std::string(194, 'x') + "\u2026");
  write_file(runtime / "core-stdio.log", "fatal \xFF\n");
  EXPECT_EQ(last_core_error_line(runtime), std::nullopt);  // not UTF-8
  fs::remove(runtime / "core-stdio.log");
  EXPECT_EQ(last_core_error_line(runtime), std::nullopt);
}

// A long-running engine's log is read from its tail only: an error line there is found whatever
// came long before it, also bytes that are not UTF-8, and an error line only before the tail is not.
TEST(LastCoreErrorLine, ReadsOnlyTheTailOfALongLog) {
  velmoran::app::test_support::TempHome home;
  const fs::path runtime = home.root();
  const std::string filler(4u << 20, 'i');  // four mebibytes of harmless output
  // The byte FF, which made the whole result empty in the test above, now lies more than four
  // mebibytes before the end, so it must neither be decoded nor spoil the late line.
  write_file(runtime / "core-stdio.log", "fatal \xFF early\n" + filler + "\nlevel=error msg=\"late\"\n");
  EXPECT_EQ(last_core_error_line(runtime), "late");
  write_file(runtime / "core-stdio.log", "level=error msg=\"early\"\n" + filler + "\nall fine\n");
  EXPECT_EQ(last_core_error_line(runtime), std::nullopt);
}

TEST(RestartBudget, ThreeWithinAnySixtySeconds) {
  using namespace std::chrono;
  // The caller owns the history. It carries over from call to call, so the expectations below
  // depend on their order.
  std::deque<platform::Clock::Duration> h;
  const auto t = [](int s) { return duration_cast<platform::Clock::Duration>(seconds(1000 + s)); };
  EXPECT_TRUE(restart_budget_allows(h, 60, 3, t(0)));
  EXPECT_TRUE(restart_budget_allows(h, 60, 3, t(10)));
  EXPECT_TRUE(restart_budget_allows(h, 60, 3, t(20)));
  EXPECT_FALSE(restart_budget_allows(h, 60, 3, t(30)));  // the fourth inside the window
  EXPECT_EQ(h.size(), 3u);                               // a refusal records nothing
  EXPECT_FALSE(restart_budget_allows(h, 60, 3, t(60)));  // 60 s old is not older than the window
  EXPECT_TRUE(restart_budget_allows(h, 60, 3, t(61)));   // the first one has aged out
  // The entry at 0 was dropped and the one at 61 added, leaving 10, 20 and 61.
  EXPECT_EQ(h.size(), 3u);
}

TEST(TunHealth, StartsOnlyForGvisorAutoRouteCapture) {
  const std::string base = "mixed-port: 7890\n";
  EXPECT_EQ(tun_health_port(base + "tun: {enable: true, auto-route: true, stack: gvisor}\n"), 7890);
  EXPECT_EQ(tun_health_port(base + "tun: {enable: true, auto-route: true, stack: system}\n"), std::nullopt);
  EXPECT_EQ(tun_health_port(base + "tun: {enable: true, auto-route: false, stack: gvisor}\n"), std::nullopt);
  // A quoted "true" is a YAML string, not a boolean, and does not count as enabled.
  EXPECT_EQ(tun_health_port(base + "tun: {enable: \"true\", auto-route: true, stack: gvisor}\n"), std::nullopt);
  EXPECT_EQ(tun_health_port(base + "tun: {enable: true, auto-route: true, stack: gVisor}\n"), std::nullopt);
  EXPECT_EQ(tun_health_port("mixed-port: 0\ntun: {enable: true, auto-route: true, stack: gvisor}\n"), std::nullopt);
  EXPECT_EQ(tun_health_port(R"({"inbounds":[{"type":"tun"}],"mixed-port":7890})"), std::nullopt);
  // Text that does not parse gives no port instead of an error.
  EXPECT_EQ(tun_health_port("mixed-port: [\n"), std::nullopt);
}

TEST(TunHealth, InterfaceComesFromTheLastAdapterLineOn19818) {
  const std::string good =
      "[TUN] Tun adapter listening at: utun5([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000\n";
  EXPECT_EQ(tun_interface_from_log(good), "utun5");
  EXPECT_EQ(tun_interface_from_log(good + "Tun adapter listening at: utun7([198.18.0.1/16])\n"), "utun7");
  EXPECT_EQ(tun_interface_from_log("Tun adapter listening at: utun5([198.18.0.2/30])\n"), std::nullopt);
  EXPECT_EQ(tun_interface_from_log("Tun adapter listening at: tun0([198.18.0.1/30])\n"), std::nullopt);
  EXPECT_EQ(tun_interface_from_log("Tun adapter listening at: utun([198.18.0.1/30])\n"), std::nullopt);
}

namespace {

// Scripted answers for the probes. The defaults describe a broken capture: the route goes through
// utun5, the direct request fails and the proxy works. The head counter is atomic because the
// watch thread raises it while the test thread reads it.
struct FakeNetwork {
  std::string interface = "utun5", gateway = "198.18.0.1";
  bool direct = false, proxy = true;
  std::atomic<int> heads{0};
  // The probes keep a pointer to this object, so it must outlive them, and a field changed later
  // alters the answers of probes already handed out.
  TunProbes probes() {
    TunProbes p;
    p.route_get = [this](std::string_view) { return std::optional<RouteInfo>(RouteInfo{interface, gateway}); };
    p.head_direct = [this](const std::string&) {
      ++heads;
      return direct;
    };
    p.head_via_proxy = [this](const std::string&, std::uint16_t) { return proxy; };
    return p;
  }
};

}  // namespace

TEST(TunHealth, CaptureFailsOnlyWhenTheRouteIsCapturedDirectFailsAndTheProxyWorks) {
  FakeNetwork net;
  EXPECT_TRUE(tun_capture_failed("utun5", 7890, net.probes()));
  net.direct = true;  // a direct answer of any status
  EXPECT_FALSE(tun_capture_failed("utun5", 7890, net.probes()));
  net.direct = false;
  net.proxy = false;  // the network itself is down
  EXPECT_FALSE(tun_capture_failed("utun5", 7890, net.probes()));
  net.proxy = true;
  net.interface = "en0";  // the route does not go through the capture
  EXPECT_FALSE(tun_capture_failed("utun5", 7890, net.probes()));
  net.interface = "utun5";
  // The interface matches again but the gateway is not the TUN address, so the route still does
  // not count as captured.
  net.gateway = "192.0.2.1";
  EXPECT_FALSE(tun_capture_failed("utun5", 7890, net.probes()));
}

TEST(TunHealth, RouteLookupReadsTheRouteStandIn) {
  velmoran::app::test_support::TempHome home;
  ScopedEnv state("VELMORAN_STANDIN_STATE_DIR", home.root().string());
  velmoran::platform::set_tool_paths(velmoran::platform::ToolPaths::platform_default());
  write_file(home.root() / "network.state.json", R"({"interfaces": [
      {"name": "en0", "inet": [{"address": "192.0.2.10", "prefix": 24}]},
      {"name": "utun5", "inet": [{"address": "198.18.0.1", "prefix": 30, "destination": "198.18.0.1"}]}],
    "routes": {"inet": [{"destination": "default", "gateway": "192.0.2.1", "flags": "UGScg", "netif": "en0"},
                        {"destination": "1", "gateway": "198.18.0.1", "flags": "UGSc", "netif": "utun5"}]}})");
  TickingClock clock;
  TunProbes p = default_tun_probes(clock);
  auto captured = route_get("1.1.1.1", clock);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->interface, "utun5");
  EXPECT_EQ(captured->gateway, "198.18.0.1");
  EXPECT_EQ(tun_route_check("1.1.1.1", p), "utun5");
  EXPECT_EQ(tun_route_check("8.8.8.8", p), std::nullopt);  // through en0
}

TEST(TunHealth, ThreeFailingCyclesInARowSendOneSigterm) {
  EngineFixture f;
  auto m = f.new_manager();
  velmoran::platform::ProcessSpec sleeper;
  // Stands in for the engine. It sleeps far longer than the test's waits, so its end can be put
  // down to the signal.
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  auto child = velmoran::platform::Child::spawn(sleeper, false);
  ASSERT_TRUE(child) << child.error();
  // Copied now because the child is moved into the cell below.
  const pid_t pid = child->pid();
  {
    const auto cell = hold_cell(*m);
    cell->child = std::move(*child);
    cell->status = CoreStatus::running();
  }
  fs::create_directories(f.runtime());
  // Names the same interface as the fake route; with another name the route would not count as
  // captured and no cycle would fail.
  write_file(f.runtime() / "core-stdio.log", "[TUN] Tun adapter listening at: utun5([198.18.0.1/30]), mtu: 9000\n");
  FakeNetwork net;
  // Declared after the network and the manager, so its destructor stops and joins the thread
  // before they are destroyed.
  std::jthread watch([&](std::stop_token stop) { tun_health_watch(m, pid, 7890, f.clock, net.probes(), stop); });
  // Runs one watch cycle and reports whether it happened. It returns a bool because a fatal gtest
  // assertion cannot be used in a lambda that returns a value.
  auto cycle = [&](bool capture_broken) {
    net.direct = !capture_broken;
    const int before = net.heads.load();
    // Jumping before the watch sleeps could move the time ahead of its deadline being set, and the
    // cycle would then never come due.
    if (!f.clock.wait_for_sleepers(1)) return false;  // the watch waits for its next cycle
    f.clock.jump(60s);
    return wait_until([&] { return net.heads.load() > before; }, 10s);
  };
  const fs::path log = f.runtime() / "core-decision.log";
  // Two failing cycles and a healthy one: the counter starts again.
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(cycle(false));
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(cycle(true));
  // Four cycles have failed by now but only two in a row, so the process must still live. A
  // counter that ignored the healthy cycle would have reached three one cycle earlier.
  EXPECT_TRUE(running(pid));
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(wait_until([&] { return count_lines_with(log, "capture probes failed; sent SIGTERM") == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return !running(pid); }, 10s));
  {
    const auto cell = hold_cell(*m);
    ASSERT_TRUE(cell->tun_health_stop);
    // The stop handle in the cell is tied to the process it was meant for.
    EXPECT_EQ(cell->tun_health_stop->pid, pid);
  }
  watch.request_stop();
}
