// test-label: profiles
// The subscription fetch against loopback servers of the test, HTTP and HTTPS (with a certificate
// made here): the request it sends, gzip, the usage header, the failure words, the redirect rules,
// the body cap and the deadline.
#include "app/profiles/fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/profiles/test_server.h"
#include "app/data/test_home.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::profiles {
namespace {

using namespace std::chrono_literals;
using test_support::redirect;
using test_support::reply;
using test_support::Request;
using test_support::Response;
using test_support::TestCertificate;
using test_support::TestServer;

// A minimal profile with one proxy named "a", the name the conversion is expected to report.
const std::string kFetchedClash = "proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: x, password: y}\n";

// Fixes the language to English so that the expected messages can be compared as literal text.
std::string shown(const core::CoreError& e) { return e.message().in(core::Language::English); }

// The fetch's failure as the user sees it, or "OK <body>".
std::string fetch_text(std::string_view url, const FetchOptions& options = {}) {
  // Stops before the conversion, so bodies that are no valid profile, even empty ones, can be
  // checked as text.
  auto r = fetch_subscription_body(url, options);
  return r ? "OK " + r->text : shown(r.error());
}

// Keys match in any letter case and with blanks around them. Where no figure is usable the result
// must be nullopt, not a set of zeros, and the two long numbers sit on either side of the 64-bit
// limit.
TEST(SubscriptionUserinfo, FiguresFromTheHeaderValue) {
  struct Case {
    std::string value;
    std::optional<core::TrafficInfo> traffic;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", core::TrafficInfo{1, 2, 3, 4}},
      {"Upload = 5 ;TOTAL=10", core::TrafficInfo{5, 0, 10, 0}},
      {"upload=1.5e9; total=abc", std::nullopt},
      {"expire=", std::nullopt},
      {"total=+7", core::TrafficInfo{0, 0, 7, 0}},
      {"total=-7", std::nullopt},
      {"total=18446744073709551616", std::nullopt},
      {"total=18446744073709551615", core::TrafficInfo{0, 0, 18446744073709551615ULL, 0}},
      {"total=1;total=2", core::TrafficInfo{0, 0, 2, 0}},
      {"total=1; other=9;;noequals", core::TrafficInfo{0, 0, 1, 0}},
      {"total=1\x7f", std::nullopt},  // not printable ASCII: the whole value does not count
  };
  for (const auto& c : cases) EXPECT_EQ(parse_subscription_userinfo(c.value), c.traffic) << c.value;
}

TEST(SubscriptionFetch, SendsItsRequestDirectlyAndReadsGzipAndUsage) {
  // Proxy variables of the environment lead nowhere: the fetch must not use them.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(v, "http://127.0.0.1:9", 1);
  TestServer server([](const Request&) {
    // The body travels compressed, so finding the plain profile in the result shows that it was
    // decoded.
    return reply(200, test_support::gzip(kFetchedClash),
                 {"Content-Encoding: gzip", "subscription-userinfo: upload=10; download=20; total=300; expire=40"});
  });
  auto r = fetch_subscription(server.url("/sub?token=1"));
  // Cleared before the first ASSERT, which leaves the test on failure and would otherwise leave
  // the variables set for later tests.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  ASSERT_TRUE(r) << shown(r.error());
  EXPECT_EQ(r->content.content, kFetchedClash);
  EXPECT_EQ(r->content.names, std::vector<std::string>{"a"});
  EXPECT_EQ(r->traffic, (core::TrafficInfo{10, 20, 300, 40}));

  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0].head;
  EXPECT_TRUE(head.starts_with("GET /sub?token=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Velmoran/0.1 (clash-compatible)"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: */*"), std::string::npos) << head;
  // This line is not among the headers direct_get lists itself; it follows from the gzip option.
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

// Runs each kind of answer through fetch_text, so the expectations cover both the word chosen by
// direct_get and the message built around it.
TEST(SubscriptionFetch, StatusesAndTransportFailuresHaveTheirWords) {
  TestServer server([](const Request& r) -> Response {
    if (r.target == "/404") return reply(404, "gone");
    // Lies between the two status rules: above the redirect range, which ends at 398, and below
    // 400, where errors begin.
    if (r.target == "/399") return reply(399, kFetchedClash);
    // Has no Location, so it is no redirect, and its empty body is returned as a success.
    if (r.target == "/304") return Response{"HTTP/1.1 304 Not Modified\r\nConnection: close", "", false};
    if (r.target == "/badstatus") return Response{"HTTP/1.1 2x0 Broken\r\nConnection: close", "", false};
    // 0xE9 opens a three-byte sequence that "z" does not continue, and 0xFF cannot occur in UTF-8,
    // so each becomes one replacement character.
    if (r.target == "/latin1") return reply(200, "a\xe9z\xff");
    return reply(200, kFetchedClash);
  });
  EXPECT_EQ(fetch_text(server.url("/404")), "network: Subscription fetch failed: HTTP 404");
  EXPECT_EQ(fetch_text(server.url("/399")), "OK " + kFetchedClash);  // below 400: a success
  EXPECT_EQ(fetch_text(server.url("/304")), "OK ");
  EXPECT_EQ(fetch_text(server.url("/badstatus")), "network: Subscription fetch failed: BadStatus");
  // Bytes that are not UTF-8 become replacement characters.
  EXPECT_EQ(fetch_text(server.url("/latin1")), "OK a\xEF\xBF\xBDz\xEF\xBF\xBD");

  // Nothing listens on the port of a server that is gone.
  std::string closed_url;
  {
    // The inner scope destroys the server, which frees the port before its URL is fetched.
    TestServer gone([](const Request&) { return reply(200, ""); });
    closed_url = gone.url("/x");
  }
  EXPECT_EQ(fetch_text(closed_url), "network: Subscription fetch failed: ConnectionFailed");
  // The .invalid domain is reserved and does not resolve, so the lookup itself fails.
  EXPECT_EQ(fetch_text("http://no-such-host.invalid/x"), "network: Subscription fetch failed: Dns");
  // Fails in URL parsing, before the scheme is looked at.
  EXPECT_EQ(fetch_text("not a url"), "network: Subscription fetch failed: InvalidUrl");
}

TEST(SubscriptionFetch, OnlyHttpAndHttpsAreFetched) {
  TestServer server([](const Request&) { return reply(200, kFetchedClash); });
  // The ftp, gopher and ws URLs point at the listening server, so a request sent in spite of the
  // scheme would show in its connection count.
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  for (const std::string& url :
       std::vector<std::string>{"ftp://" + host + "/x", "file:///etc/hostname", "gopher://" + host + "/x",
                                "ws://" + host + "/x", "data:text/plain,proxies"}) {
    EXPECT_EQ(fetch_text(url), "network: Subscription fetch failed: UnknownScheme") << url;
  }
  EXPECT_EQ(server.connections(), 0);  // refused before anything was sent
  EXPECT_TRUE(is_subscription_url("https://a.example/x"));
  EXPECT_FALSE(is_subscription_url("ftp://a.example/x"));
  // Has an accepted scheme but no host, while the mailto address below already fails on its
  // scheme.
  EXPECT_FALSE(is_subscription_url("https://"));
  EXPECT_FALSE(is_subscription_url("mailto:a@b.example"));
}

TEST(SubscriptionFetch, RedirectsFollowedUpToFour) {
  TestServer server([](const Request& r) -> Response {
    // atoi gives 0 for "/ftp" as well as "/0", so both pass the redirect line and reach the checks
    // after it.
    const int n = std::atoi(r.target.c_str() + 1);  // "/<n>" redirects n more times
    // Odd numbers answer 302 and even ones 301, so a chain covers both codes. The Location is a
    // bare path, which works only if it is resolved against the current URL.
    if (n > 0) return redirect(n % 2 ? 302 : 301, fmt::format("/{}", n - 1));
    if (r.target == "/ftp") return redirect(302, "ftp://127.0.0.1/x");
    return reply(200, kFetchedClash);
  });
  // "/4" takes four redirects and ends at "/0" with the fifth request. "/5" would need a fifth
  // redirect, which is refused when "/1" answers.
  EXPECT_EQ(fetch_text(server.url("/4")), "OK " + kFetchedClash);
  EXPECT_EQ(fetch_text(server.url("/5")), "network: Subscription fetch failed: TooManyRedirects");
  EXPECT_EQ(fetch_text(server.url("/ftp")), "network: Subscription fetch failed: UnknownScheme");
}

TEST(SubscriptionFetch, HttpsIsVerifiedAndNeverRedirectedToHttp) {
  test_support::TempDir dir;
  const auto cert = TestCertificate::make(dir.path());
  // Stands as the target of the forbidden downgrade and must see no request; it is created first
  // because the https server's handler needs its URL.
  TestServer plain([](const Request&) { return reply(200, kFetchedClash); });
  const std::string downgrade = plain.url("/plain");
  TestServer tls(
      [&](const Request& r) { return r.target == "/down" ? redirect(302, downgrade) : reply(200, kFetchedClash); },
      &cert);
  FetchOptions trusted;
  // The certificate made for the test serves as its own trust root; without it the same server is
  // refused.
  trusted.ca_file = cert.cert;
  EXPECT_EQ(fetch_text(tls.url("/ok"), trusted), "OK " + kFetchedClash);
  // Not trusted by the system's roots.
  EXPECT_EQ(fetch_text(tls.url("/ok")), "network: Subscription fetch failed: ConnectionFailed");
  // The first request succeeds over https; the failure comes from comparing the schemes, before a
  // connection to the plain server is tried.
  EXPECT_EQ(fetch_text(tls.url("/down"), trusted), "network: Subscription fetch failed: InsecureRedirect");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(SubscriptionFetch, RedirectsIntoPrivateAddressesOnlyFromThere) {
  // 127.0.0.1 plays a public server here; every other address keeps its real class.
  FetchOptions options;
  options.is_private = [](std::string_view ip) { return ip != "127.0.0.1" && is_private_address(ip); };
  TestServer inside(
      [](const Request& r) { return r.target == "/hop" ? redirect(302, "/final") : reply(200, kFetchedClash); },
      nullptr, "127.0.0.2");
  const std::string inside_url = inside.url("/final");
  TestServer outside([&](const Request&) { return redirect(302, inside_url); });
  EXPECT_EQ(fetch_text(outside.url("/go"), options), "network: Subscription fetch failed: RedirectToPrivateAddress");
  EXPECT_TRUE(inside.requests().empty());
  // A subscription inside the network may redirect inside it.
  EXPECT_EQ(fetch_text(inside.url("/hop"), options), "OK " + kFetchedClash);

  for (const char* ip : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "127.0.0.1", "0.0.0.0", "100.64.0.1",
                         "::1", "fe80::1", "fd00::1", "::ffff:192.168.0.1"})
    EXPECT_TRUE(is_private_address(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(is_private_address(ip)) << ip;
}

// Tests the limit at its edge, 10485760 bytes against one more, and then a body that stops
// halfway.
TEST(SubscriptionFetch, BodyCapAndDeadlineCoverTheBody) {
  const std::string exact(kMaxBodyBytes, 'a');
  TestServer server([&](const Request& r) -> Response {
    if (r.target == "/exact") return reply(200, exact);
    if (r.target == "/over") return reply(200, exact + "b");
    // A run of one letter compresses to far less than the cap, so this can only fail if the
    // decoded size is counted.
    if (r.target == "/gzip-over") return reply(200, test_support::gzip(exact + "b"), {"Content-Encoding: gzip"});
    // Headers at once, then half of the body, then nothing.
    Response stalled = reply(200, std::string(1000, 'x'));
    // The length promises 2000 bytes but 1000 are sent, so the client keeps waiting until the
    // deadline ends the read.
    stalled.head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close";
    stalled.stall = true;
    return stalled;
  });
  auto full = fetch_subscription_body(server.url("/exact"));
  ASSERT_TRUE(full) << shown(full.error());
  EXPECT_EQ(full->text.size(), kMaxBodyBytes);
  EXPECT_EQ(fetch_text(server.url("/over")), "network: read body: response too big for into_string");
  // The cap counts the decoded bytes.
  EXPECT_EQ(fetch_text(server.url("/gzip-over")), "network: read body: response too big for into_string");

  FetchOptions short_deadline;
  short_deadline.deadline = 1s;
  const std::string stalled = fetch_text(server.url("/stall"), short_deadline);
  // Only the prefix is compared, since the rest is the transport's own wording. It is "read body"
  // because the head had arrived before the time ran out.
  EXPECT_TRUE(stalled.starts_with("network: read body: ")) << stalled;
}

// The whole exchange's limit is a deadline on the caller's clock: a body that never ends is cut off
// when that clock passes it, however long the real time limit behind it is.
TEST(SubscriptionFetch, TheDeadlineRunsOnTheCallersClock) {
  TestServer server([](const Request&) {
    Response stalled = reply(200, std::string(100, 'x'));
    stalled.head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close";
    stalled.stall = true;
    return stalled;
  });
  // Time stands still on this clock until the test advances it.
  platform::ManualClock clock(/*auto_advance=*/false);
  DirectGetOptions options;
  options.clock = &clock;
  options.deadline = std::chrono::hours(1);  // in real time the fetch would wait an hour
  // direct_get blocks until the deadline, so it runs on its own thread while this one moves the
  // clock. It uses the server and options by reference, and both outlive the call.
  auto pending = std::async(std::launch::async, [&] { return direct_get(server.url("/stall"), options); });
  while (server.requests().empty()) std::this_thread::sleep_for(10ms);
  // The request has been seen, so direct_get has already fixed its deadline. Advancing sooner
  // could shift its starting point as well and leave a full hour to wait.
  clock.advance(std::chrono::hours(1) + 1s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  // This kind, and not Transport, requires that the response head had been received.
  EXPECT_EQ(r.error().kind, DirectGetFailure::Kind::BodyRead);
}

TEST(SubscriptionFetch, ConversionFailuresComeBackUnchanged) {
  TestServer server([](const Request&) { return reply(200, "trojan://pw@h:443#a\nfoo://x\n"); });
  auto r = fetch_subscription(server.url("/list"));
  ASSERT_FALSE(r);
  // The download itself succeeds, so this message can only come from the conversion. Searching for
  // a part of it leaves the rest of the wording free.
  EXPECT_NE(shown(r.error()).find("URI line 2 failed to parse"), std::string::npos) << shown(r.error());
}

}  // namespace
}  // namespace velmoran::app::profiles
