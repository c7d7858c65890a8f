// test-label: sysproxy
// Coexistence detection on the real parsing code: scripted netstat and ps stand-ins (another
// tunnel, another engine, a Tailscale exit node, nothing), the application's own tunnel and
// processes left out, other processes' arguments never reported, a hanging tool skipped, and the
// lost system proxy found only while the engine's port still answers.
#include "app/network/tun/coexist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/network/sysproxy/test_support.h"
#include "app/platform/clock/clock.h"
#include <functional>

using namespace velmoran::app;
using namespace velmoran::app::sysproxy::testing;
using tun::CoexistState;
using tun::Finding;

namespace {

// The gateway is the same for every route, so tests differ only in destination, flags and
// interface.
json route(const std::string& dest, const std::string& flags, const std::string& netif) {
  return {{"destination", dest}, {"gateway", "198.18.0.1"}, {"flags", flags}, {"netif", netif}};
}

class Coexist : public StandinTest {
 protected:
  void routes(json inet) {
    std::ofstream(dir_ / "network.state.json")
        << json{{"interfaces", json::array({{{"name", "en0"}}})}, {"routes", {{"inet", inet}}}}.dump();
  }
  // The simulated processes only, none of the machine's own.
  void processes(json list) {
    std::ofstream(dir_ / "processes.state.json") << json{{"live", false}, {"processes", list}}.dump();
  }
  std::vector<Finding> detect(const CoexistState& s) {
    // The system clock is the real one, so a tool deadline passes in real time.
    return tun::detect_coexistence(s, velmoran::platform::system_clock());
  }
  std::vector<std::string> kinds(const std::vector<Finding>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.kind);
    return out;
  }
  void SetUp() override {
    StandinTest::SetUp();
    // The quiet baseline is one default route on en0 and no processes, so a finding can only come
    // from what the test itself adds.
    routes(json::array({route("default", "UGScg", "en0")}));
    processes(json::array());
  }
};

// Takes the full argument list, so tests can plant arguments that must not show up in a finding.
json process(int pid, std::vector<std::string> argv) { return {{"pid", pid}, {"argv", argv}}; }

// A default state also silences the lost-proxy probe, since the engine counts as not running.
TEST_F(Coexist, NothingFoundIsAnEmptyArray) {
  const auto found = detect({});
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(tun::findings_json(found), "[]");
}

TEST_F(Coexist, AnotherTunnelOnTheDefaultRouteUnlessItIsOurs) {
  // Only utun5 may be reported: the default route on utun0 has the interface-scoped flag I, and
  // en0 is the ordinary network. The 0/1 route counts although its destination is not "default".
  routes(json::array(
      {route("default", "UCSIg", "utun0"), route("0/1", "UGSc", "utun5"), route("default", "UGScg", "en0")}));
  auto found = detect({});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Finding{"tunnel", "Interface utun5 owns the default route (another proxy/VPN TUN is active)"}));
  EXPECT_EQ(
      tun::findings_json(found),
      R"x([{"kind":"tunnel","detail":"Interface utun5 owns the default route (another proxy/VPN TUN is active)"}])x");
  // The running engine reports TUN on utun5: our own route.
  EXPECT_TRUE(detect({.engine_running = true, .own_device = "utun5", .tun_enable = true}).empty());
  // TUN on while the engine does not say which device is ours: the probe is skipped rather than
  // reporting our own tunnel as someone else's.
  EXPECT_TRUE(detect({.engine_running = true, .tun_enable = true}).empty());
  EXPECT_EQ(IN_ZH(detect({}))[0].detail, "接口 utun5 正在接管默认路由（其他代理/VPN 的 TUN 已开启）");
}

TEST_F(Coexist, OtherEnginesAreReportedByProgramOnlyOnceAndNeverOurOwn) {
  // Processes 501 and 502 share a path and must merge into one entry. 503 and 504 are our own by
  // path, 505 is a grep, and 507 names the engine only in an argument, so just two programs
  // remain.
  processes(json::array({
      process(501, {"/opt/homebrew/bin/mihomo", "-d", "/Users/alice/.config/mihomo", "-secret", "hunter2"}),
      process(502, {"/opt/homebrew/bin/mihomo", "-f", "other.yaml"}),
      process(503, {"/Applications/Velmoran.app/Contents/MacOS/mihomo", "-d", "x"}),
      process(504, {"/Users/alice/Library/Application Support/com.norvale.velmoran/binaries/mihomo", "-d", "y"}),
      process(505, {"grep mihomo"}),
      process(506, {"/usr/local/bin/sing-box", "run", "-c", "token=abc"}),
      process(507, {"/usr/bin/python3", "mihomo-helper.py"}),
  }));
  const auto found = detect({});
  ASSERT_EQ(kinds(found), std::vector<std::string>{"core"});
  EXPECT_EQ(found[0].detail, "Other proxy core process detected: /opt/homebrew/bin/mihomo | /usr/local/bin/sing-box");
  // The planted argument belongs to a process that is reported, so its absence shows that only the
  // program was read.
  EXPECT_EQ(found[0].detail.find("hunter2"), std::string::npos);
}

TEST_F(Coexist, TailscaleExitNodeInAnyLetterCase) {
  // The mixed-case name matches because the comparison ignores ASCII case. Exactly one finding
  // also means that the route-owner probe does not report the same route again.
  routes(json::array({route("default", "UGSc", "TailScale"), route("default", "UGScg", "en0")}));
  const auto found = detect({});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "tunnel");
  EXPECT_TRUE(found[0].detail.starts_with("Tailscale exit node owns the default route")) << found[0].detail;
}

TEST_F(Coexist, AllProbesInTheirOrder) {
  // The two "tunnel" findings come from different probes: utun7 from the route owner, the other
  // from the Tailscale route. The core finding between them shows the order of the calls.
  routes(json::array({route("0/1", "UGSc", "utun7"), route("default", "UGSc", "tailscale")}));
  processes(json::array({process(601, {"/opt/mihomo"})}));
  EXPECT_EQ(kinds(detect({})), (std::vector<std::string>{"tunnel", "core", "tunnel"}));
}

TEST_F(Coexist, AHangingToolIsKilledAndItsProbesSkipped) {
  // This route would be reported if netstat answered, so an empty result shows that the hanging
  // run was given up.
  routes(json::array({route("0/1", "UGSc", "utun7")}));
  std::ofstream(dir_ / "netstat.control.json") << json{{"hang_seconds", 60}}.dump();
  // Here ps fails at once instead of hanging, which covers the other way a tool can let its probe
  // down.
  std::ofstream(dir_ / "ps.control.json") << json{{"fail_status", 1}}.dump();
  EXPECT_TRUE(detect({}).empty());
}

TEST_F(Coexist, LostSystemProxyWhileThePortStillAnswers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero for the kernel to choose; the listening socket alone makes it answer,
  // and no accept is needed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);

  // TUN and the system proxy keep their default of off, so together with these fields all
  // conditions of the lost-proxy probe hold.
  CoexistState s{.engine_running = true, .journal_exists = true, .mixed_port = port};
  auto found = detect(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "sysproxy-lost");
  EXPECT_EQ(found[0].detail, "System proxy settings were cleared (possibly by another app), while the core and port " +
                                 std::to_string(port) + " are still running. Re-enable System Proxy here to resume");
  // Each change breaks one of the four state conditions on a fresh copy, while the port still
  // answers, so each condition is shown to be needed by itself.
  for (auto change : std::vector<std::function<void(CoexistState&)>>{
           [](CoexistState& c) { c.tun_enable = true; }, [](CoexistState& c) { c.sysproxy_enabled = true; },
           [](CoexistState& c) { c.journal_exists = false; }, [](CoexistState& c) { c.engine_running = false; }}) {
    CoexistState other = s;
    change(other);
    EXPECT_TRUE(detect(other).empty());
  }
  ::close(fd);
  // The state is the one that gave a finding above; only the listener is gone, so the result now
  // depends on the port probe alone.
  EXPECT_TRUE(detect(s).empty()) << "a closed port";
}

}  // namespace
