// test-label: guard
// The probes: the classes of answers and failures, the pairs, the full probe set of a record and
// the observation of the services' proxies.
#include "app/network/guard/probes.h"
#include "app/network/guard/takeover_check.h"

#include "app/network/guard/test_support.h"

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

// Several rows hold words of two classes, so they fix the order of the tests as well as the words:
// "Connection timed out" also speaks of a connection, yet must come out as timeout. The capitals
// in "TLS handshake failed" need the lower-casing. An empty text is unknown, not an error.
TEST(ProbeClass, FailureTextsInTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Connection timed out after 3000 milliseconds", "timeout"},
      {"connect: deadline has elapsed", "timeout"},  // timeout words come before connect
      {"Failed to connect to 127.0.0.1 port 9: Connection refused", "connect"},
      {"SSL certificate problem: invalid peer certificate", "tls"},
      {"TLS handshake failed", "tls"},
      {"Could not resolve host (dns failure)", "dns"},
      {"dns lookup failed; could not connect", "dns"},  // the earlier group wins
      {"unexpected end of stream", "unknown"},
      {"", "unknown"},
  };
  // The streamed text names the row that failed, and EXPECT lets the remaining rows run.
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_failure_text(text), want) << text;
}

TEST(ProbeClass, StatusesAgainstTheExpectedOne) {
  // The path picks the answer, and a path not listed here gets 204. So /generate_204 and /review
  // would both succeed if asked.
  HttpServer server([](const HttpRequest& r) {
    if (r.line.find("/s200") != std::string::npos) return reply::page(200);
    if (r.line.find("/s503") != std::string::npos) return reply::page(503, "<html>busy</html>");
    return reply::generate_204();
  });
  platform::ManualClock clock(true);
  // The deadline is a point on the monotonic time of the same clock the probes receive, so it has
  // to be derived from that clock.
  const auto deadline = clock.monotonic() + 10s;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  EXPECT_EQ(probe_via_mixed_port(clock, false, 0, base + "/generate_204", deadline), (ProbeOutcome{"ok", 204}));
  EXPECT_EQ(probe_via_mixed_port(clock, false, 0, base + "/s200", deadline), (ProbeOutcome{"http_status", 200}));
  EXPECT_EQ(probe_via_mixed_port(clock, false, 0, base + "/s503", deadline), (ProbeOutcome{"http_status", 503}));
  // A direct request carries only the path in its request line, unlike the proxied one below.
  EXPECT_EQ(server.lines()[0], "HEAD /generate_204 HTTP/1.1");
  // Through the mixed port the request goes to the proxy with the whole URL.
  EXPECT_EQ(probe_via_mixed_port(clock, true, server.port, "http://probe.invalid/generate_204", deadline).klass, "ok");
  // Names under .invalid never resolve, so the ok above can only come from the server in its role
  // as proxy.
  EXPECT_EQ(server.lines().back(), "HEAD http://probe.invalid/generate_204 HTTP/1.1");
  // A closed port is a refused connection.
  HttpServer* gone = new HttpServer([](const HttpRequest&) { return reply::generate_204(); });
  // The port is copied before the delete, because the object that holds it is gone afterwards. The
  // server lives on the heap so that it can end in the middle of the test.
  const std::uint16_t closed = gone->port;
  delete gone;
  EXPECT_EQ(probe_via_mixed_port(clock, false, 0, "http://127.0.0.1:" + std::to_string(closed) + "/", deadline).klass,
            "connect");
  // The review endpoint is asked only when the primary failed.
  auto pair = probe_proxy_https(clock, false, 0, {base + "/generate_204", base + "/review"}, deadline);
  // An empty review means the second endpoint was not asked. It would have answered 204 too, so
  // only this field shows the difference.
  EXPECT_FALSE(pair.review);
  // The primary gets 503 and the review 204: the pair counts as succeeded although its primary
  // failed.
  pair = probe_proxy_https(clock, false, 0, {base + "/s503", base + "/generate_204"}, deadline);
  ASSERT_TRUE(pair.review);
  EXPECT_TRUE(pair.succeeded());
}

// One loopback server plays the mixed port, the controller and all four probe endpoints, told
// apart by path. The test's own process holds its port, which is what lets the check of the
// controller's owner pass.
class FaultProbes : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port);
    // This table outlives the test object, so the base fixture's TearDown puts the default
    // endpoints back.
    set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    // No owner is given here: FakeHost::engine fills it in from the current pid at each call.
    host_.endpoint = bridge::ControllerEndpoint{server_.port, "s3cret"};
  }
  HttpServer server_{[](const HttpRequest& r) {
    if (r.line.find("/version") != std::string::npos)
      return reply::check_bearer(r, "s3cret", [](const HttpRequest&) { return reply::version_mihomo(); });
    // Only the mainland primary fails, so a full run needs the review in one pair and not in the
    // other.
    if (r.line.find("/cn1") != std::string::npos) return reply::page(500, "<html>error</html>");
    return reply::generate_204();
  }};
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
};

TEST_F(FaultProbes, AFullRecordFromTheProbes) {
  services({service("Wi-Fi", "en0", {{"web", endpoint("127.0.0.1", 7890)}, {"secure", endpoint("127.0.0.1", 7890)}})});
  Generation g;
  g.mixed_port = server_.port;
  g.profile_id = "p";
  // The server would answer a proxied probe with 204. Connect failures in the finished record
  // therefore show that the caller's evidence is kept and not measured again.
  const ProbeEvidence proxied{{"connect", std::nullopt}, ProbeOutcome{"connect", std::nullopt}};
  auto r = run_fault_probes(host_.context, g, proxied, 123, clock_.monotonic() + 30s);
  EXPECT_EQ(r.mode, "sysproxy");
  EXPECT_EQ(r.started_at_ms, 123u);
  EXPECT_EQ(r.profile_id, "p");
  EXPECT_TRUE(r.mixed_port_ok);
  EXPECT_EQ(r.controller, (ProbeOutcome{"ok", 200}));
  EXPECT_EQ(r.direct_path, "unverified");
  EXPECT_EQ(r.direct_cn.primary, (ProbeOutcome{"http_status", 500}));
  EXPECT_EQ(r.direct_cn.review, (ProbeOutcome{"ok", 204}));
  EXPECT_EQ(r.direct_global.primary.klass, "ok");
  EXPECT_FALSE(r.direct_global.review);
  EXPECT_EQ(r.proxy_https, proxied);
  EXPECT_EQ(r.sysproxy_observed,
            (std::vector<std::string>{"Wi-Fi \u2192 127.0.0.1:7890", "Wi-Fi \u2192 127.0.0.1:7890"}));
  bool bearer = false;
  for (const auto& req : server_.requests())
    if (req.line.starts_with("GET /version") && req.header("Authorization") == "Bearer s3cret") bearer = true;
  EXPECT_TRUE(bearer);
}

TEST_F(FaultProbes, NothingIsAskedAfterTheDeadlineAndNoSecretGoesToADeadEngine) {
  Generation g;
  g.mixed_port = server_.port;
  // The deadline is already a second past, so each step takes its verdict of no time left and the
  // server sees no request.
  auto r = run_fault_probes(host_.context, g, {}, 1, clock_.monotonic() - 1s);
  EXPECT_FALSE(r.mixed_port_ok);
  EXPECT_EQ(r.controller.klass, "unknown");
  // The review is set as well, to unknown: without time, both halves of a pair are filled.
  EXPECT_EQ(r.direct_cn, (ProbeEvidence{{"unknown", std::nullopt}, ProbeOutcome{"unknown", std::nullopt}}));
  EXPECT_EQ(r.direct_global, r.direct_cn);
  EXPECT_TRUE(r.sysproxy_observed.empty());
  EXPECT_TRUE(server_.lines().empty());

  // No such process (the engine is believed dead), and a live process that is not the one holding
  // the controller's port (a pid reused by another program): the secret goes to neither.
  for (const std::uint32_t pid : {0x7ffffff0u, static_cast<std::uint32_t>(::getppid())}) {
    host_.pid = pid;
    r = run_fault_probes(host_.context, g, {}, 1, clock_.monotonic() + 30s);
    // With thirty seconds left, unknown cannot come from a lack of time, only from the owner
    // check.
    EXPECT_EQ(r.controller.klass, "unknown") << pid;
    // The port does accept connections here, so false also comes from the owner check.
    EXPECT_FALSE(probe_controller_version(host_.context, server_.port)) << pid;
  }
  // The pid that holds the port, but started at another moment than the engine the supervisor
  // recorded: the engine ended and its pid went to another process.
  host_.pid = static_cast<std::uint32_t>(::getpid());
  auto reused = platform::process_identity(::getpid());
  ASSERT_TRUE(reused);
  // The pid and the executable still match; only the start time differs, by one tick.
  reused->start_ticks += 1;
  // A set owner keeps FakeHost::engine from filling in the real identity, which would match.
  host_.endpoint->owner = reused;
  r = run_fault_probes(host_.context, g, {}, 1, clock_.monotonic() + 30s);
  EXPECT_EQ(r.controller.klass, "unknown");
  EXPECT_FALSE(probe_controller_version(host_.context, server_.port));
  // This covers all the runs above: the other probes may reach the server, but no /version request
  // may.
  for (const auto& line : server_.lines()) EXPECT_EQ(line.find("/version"), std::string::npos) << line;
}

TEST_F(FaultProbes, ObservedLinesAreBoundedAndSafe) {
  const std::string long_name(50, 'N');
  json list = {service(
      long_name, "en0",
      {{"web", endpoint("127.0.0.1", 1)}, {"secure", endpoint("bad host", 2)}, {"socks", endpoint("[::1]", 3)}})};
  // Three proxies above and four services with three each make 15. The limit of 12 is reached
  // after S2 (3 + 9), so S3 does not appear.
  for (int i = 0; i < 4; ++i)
    list.push_back(service(
        "S" + std::to_string(i), "en" + std::to_string(i + 1),
        {{"web", endpoint(std::string(100, 'h'), 4)}, {"secure", endpoint("a/b", 5)}, {"socks", endpoint("x", 6)}}));
  services(list);  // fifteen enabled proxies
  auto lines = observe_service_proxies();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], std::string(40, 'N') + " \u2192 127.0.0.1:1");
  // The space makes the host unknown, but the port is still shown.
  EXPECT_EQ(lines[1], std::string(40, 'N') + " \u2192 unknown:2");
  EXPECT_EQ(lines[2], std::string(40, 'N') + " \u2192 [::1]:3");
  EXPECT_EQ(lines[3], "S0 \u2192 " + std::string(80, 'h') + ":4");
  EXPECT_EQ(lines[4], "S0 \u2192 unknown:5");
}

}  // namespace
}  // namespace velmoran::app::guard
