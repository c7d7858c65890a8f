// test-label: guard
// The HTTP client's body sink against the engines' own replies: without a sink the body is read
// and dropped (a reply with a body is a success, not a failure), a sink takes the body piece by
// piece and ends the exchange only by saying Stop, an error status hands it no body, and a sink that
// answers a plain boolean (as one meant to discard once did, ending every exchange) does not compile.
#include "app/platform/net/http.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "standins/engine/testing/http_server.h"

namespace velmoran::platform::net {
namespace {

using standin::test::HttpRequest;
using standin::test::LoopbackHttpServer;
namespace reply = standin::test::engine_reply;

static_assert(!std::is_constructible_v<BodySink, decltype([](std::string_view) { return false; })>,
              "a sink's answer is a BodyNext, never a boolean that reads as 'stop'");

TEST(HttpClient, TheSinkEndsTheExchangeOnlyWhenItSaysStop) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.target() == "/version") return reply::version_mihomo();
    if (r.target() == "/portal") return reply::page(200);
    return reply::unauthorized();
  });
  HttpOptions options;
  options.overall = std::chrono::seconds(30);

  // No sink: the body is discarded and the exchange succeeds.
  for (const char* path : {"/version", "/portal"}) {
    auto r = http_request(server.url(path), options);
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200) << path;
  }

  std::string body;
  auto kept = http_request(server.url("/version"), options, [&](std::string_view piece) {
    body.append(piece);
    return BodyNext::More;
  });
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(body, "{\"meta\":true,\"version\":\"v1.19.2\"}\n");

  auto stopped = http_request(server.url("/version"), options, [](std::string_view) { return BodyNext::Stop; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpFailure::Kind::Sink);
  EXPECT_EQ(stopped.error().status, 200);

  // An error status answers with its status; its body never reaches the sink.
  bool reached = false;
  auto refused = http_request(server.url("/other"), options, [&](std::string_view) {
    reached = true;
    return BodyNext::Stop;
  });
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace velmoran::platform::net
