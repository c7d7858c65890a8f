// test-label: controller
// Site reachability through the stand-in engine's mixed port in both roles, against loopback
// servers that stand in for the sites: the statuses, redirects, and each failure code.
#include "app/network/site_tests.h"

#include <gtest/gtest.h>

#include "app/engine/bridge/test_support.h"
#include "app/language/message_language.h"

namespace velmoran::app::network {
namespace {

using app::bridge::test::HttpRequest;
using app::bridge::test::LoopbackHttpServer;
using app::bridge::test::Role;
namespace reply = app::bridge::test::reply;
using app::bridge::test::StandinEngine;
using namespace std::chrono_literals;

// Callers pass a bare path such as "/ok", which the client resolves against the address it just
// asked, so the redirect stays on the same server.
std::string redirect(const std::string& to) { return reply::raw(301, {"Location: " + to}, ""); }

class SiteTests : public ::testing::TestWithParam<Role> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the engine's mixed
  // port without checking it again.
  void SetUp() override { ASSERT_TRUE(engine.start()); }
  StandinEngine engine{GetParam()};
};

TEST_P(SiteTests, StatusesThroughTheEngine) {
  // The spaces around each path match it as a whole word of the request line, as in "HEAD /moved
  // HTTP/1.1". A path without a branch, such as /ok, falls through to 200. Because /loop points at
  // itself, it uses up the three allowed redirects.
  LoopbackHttpServer site([](const HttpRequest& r) {
    const std::string& line = r.line;
    if (line.find(" /forbidden ") != std::string::npos) return reply::page(403, "<html>Forbidden</html>");
    if (line.find(" /missing ") != std::string::npos) return reply::page(404, "<html>Not Found</html>");
    if (line.find(" /moved ") != std::string::npos) return redirect("/ok");
    if (line.find(" /loop ") != std::string::npos) return redirect("/loop");
    return reply::page(200);
  });
  std::uint16_t silent_port = 0;
  const int silent = bridge::test::listen_loopback(silent_port);  // accepts nothing, answers nothing
  // A server that speaks plain HTTP at once where the client expects a TLS handshake.
  std::uint16_t plain_port = 0;
  const int plain = bridge::test::listen_loopback(plain_port);
  // Replies without reading what the client sent, so the client's handshake meets the text
  // "HTTP/1.1 400" instead of a TLS record. The loop ends when accept fails, which the shutdown of
  // the listening socket at the end of the test brings about.
  std::thread plain_server([plain] {
    for (int c; (c = ::accept(plain, nullptr, nullptr)) >= 0;) {
      const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port);
  // These strings must outlive the targets below, which hold only string views into them.
  const std::string urls[] = {base + "/ok",
                              base + "/forbidden",
                              base + "/missing",
                              base + "/moved",
                              base + "/loop",
                              "https://127.0.0.1:" + std::to_string(plain_port) + "/",
                              "http://127.0.0.1:" + std::to_string(silent_port) + "/"};
  const SiteTarget targets[] = {{"ok", urls[0]},   {"forbidden", urls[1]}, {"missing", urls[2]}, {"moved", urls[3]},
                                {"loop", urls[4]}, {"tls", urls[5]},       {"silent", urls[6]}};
  struct Case {
    const char* id;
    const char* json;  // the result without its latency
  };
  const Case cases[] = {
      {"ok", R"({"id":"ok","status":"ok","http_status":200,"latency_ms":L,"error":null})"},
      {"forbidden", R"({"id":"forbidden","status":"restricted","http_status":403,"latency_ms":L,"error":null})"},
      {"missing", R"({"id":"missing","status":"http_error","http_status":404,"latency_ms":L,"error":null})"},
      {"moved", R"({"id":"moved","status":"ok","http_status":200,"latency_ms":L,"error":null})"},
      {"loop", R"({"id":"loop","status":"error","http_status":null,"latency_ms":null,"error":"redirect"})"},
      {"tls", R"({"id":"tls","status":"error","http_status":null,"latency_ms":null,"error":"tls"})"},
      {"silent", R"({"id":"silent","status":"error","http_status":null,"latency_ms":null,"error":"timeout"})"},
  };
  // Shorter than the defaults, so the silent server costs 1.5 s per role rather than 8 s.
  const SiteTestLimits quick{1000ms, 1500ms};
  for (const auto& c : cases) {
    const auto r = run_site_test(c.id, engine.mixed, true, targets, quick);
    ASSERT_TRUE(r.has_value()) << c.id;
    std::string text = site_test_result_json(*r);
    // Latency differs from run to run, so its digits become L before the comparison. The key with
    // its quotes and colon is 13 characters long, so the replacement starts at the first digit:
    // "latency_ms":27 turns into "latency_ms":L. A null latency is left as it is and compared
    // literally.
    if (r->latency_ms) text.replace(text.find("\"latency_ms\":") + 13, std::to_string(*r->latency_ms).size(), "L");
    EXPECT_EQ(text, c.json) << c.id;
  }
  ::close(silent);
  ::shutdown(plain, SHUT_RDWR);
  ::close(plain);
  // Joining comes after the shutdown, since until then the thread would stay blocked in accept.
  plain_server.join();
}

// Runs the whole table once per engine role and puts the role's name in the test name, so a
// failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Roles, SiteTests, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(bridge::test::role_name(info.param)); });

TEST(SiteTestsOffline, RefusalsAndAStoppedEngine) {
  // "X" and "gitHub" differ from listed ids only in case, which pins the lookup as case-sensitive.
  // The engine flag is true, so the refusal can come only from the id.
  for (const char* id : {"X", "", "gitHub", "bing"}) {
    const auto r = run_site_test(id, 7897, true);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(localized(r.error()), "Unsupported connectivity test target");
  }
  for (const auto& t : kSiteTargets) {
    const auto r = run_site_test(t.id, 7897, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(site_test_result_json(*r),
              std::string(R"({"id":")") + std::string(t.id) +
                  R"(","status":"error","http_status":null,"latency_ms":null,"error":"core_stopped"})");
  }
  // Nothing listens on the mixed port: the connection fails.
  const auto r = run_site_test("github", bridge::test::free_port(), true);
  ASSERT_TRUE(r.has_value());
  // The unreachable port is the proxy's own, yet the code is "connection": the failure kind is
  // tested before the proxy cause.
  EXPECT_EQ(r->error, "connection");
}

}  // namespace
}  // namespace velmoran::app::network
