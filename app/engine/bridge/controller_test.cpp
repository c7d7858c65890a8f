// test-label: controller
// The controller client: path encoding, URL forms, the endpoint error, JSON decoding, and every
// request the application sends, against the real stand-in engine in both roles.
#include "app/engine/bridge/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/engine/bridge/proxies.h"
#include "app/engine/bridge/streams.h"
#include "app/engine/bridge/test_support.h"
#include "app/language/message_language.h"

namespace velmoran::app::bridge {
namespace {

using test::Role;
using test::StandinEngine;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ControllerPath, EncodesEachSegmentByteByByte) {
  struct Case {
    std::initializer_list<std::string_view> segments;
    std::string expected;
  };
  const Case cases[] = {
      {{"/proxies", "Proxy A", "delay"}, "/proxies/Proxy%20A/delay"},
      {{"/proxies", "a/b"}, "/proxies/a%2Fb"},
      {{"//x"}, "/x"},
      {{""}, "/"},
      {{"///"}, "/"},
      {{"/group", "é"}, "/group/%C3%A9"},
      {{"/proxies", "🇭🇰 HK"}, "/proxies/%F0%9F%87%AD%F0%9F%87%B0%20HK"},
      {{"50%OFF?#+&="}, "/50%25OFF%3F%23%2B%26%3D"},
      {{"keep-._~AZaz09"}, "/keep-._~AZaz09"},
      {{"x/"}, "/x%2F"},
      {{"/connections", "/ab"}, "/connections/ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(controller_path(c.segments), c.expected);
}

TEST(ControllerUrls, StreamTokenJoinerAndRequestForm) {
  const ControllerEndpoint ep{9090, "a1-b2"};
  EXPECT_EQ(controller_stream_url(ep, "/traffic"), "ws://127.0.0.1:9090/traffic?token=a1-b2");
  EXPECT_EQ(controller_stream_url(ep, "/logs?level=info"), "ws://127.0.0.1:9090/logs?level=info&token=a1-b2");

  const auto req = controller_request(ep, "PUT", "/configs?force=true");
  EXPECT_EQ(req.method(), "PUT");
  EXPECT_EQ(req.url(), "http://127.0.0.1:9090/configs?force=true");
  EXPECT_EQ(req.authorization(), "Bearer a1-b2");
  EXPECT_EQ(req.client().overall_limit, 5000ms);
  EXPECT_EQ(req.client().body_limit, 10485760u);
}

TEST(ControllerEndpointTest, MissingEngineTextFollowsTheLanguage) {
  set_message_language("en");
  EXPECT_EQ(localized(require_controller_endpoint(std::nullopt).error()), "Core is not running");
  set_message_language("zh-CN");
  EXPECT_EQ(localized(require_controller_endpoint(std::nullopt).error()), "内核未运行");
  set_message_language("en");
  const ControllerEndpoint ep{7, "s"};
  EXPECT_EQ(require_controller_endpoint(ep).value(), ep);
}

TEST(ControllerJson, ParserMessagesCarryThePositionAndBadUtf8IsReplaced) {
  const auto bad = parse_controller_json("{\"a\":\n tru}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(localized(bad.error()).ends_with("at line 2 column 5")) << localized(bad.error());
  EXPECT_FALSE(parse_controller_json("").has_value());
  EXPECT_FALSE(parse_controller_json("{} x").has_value());

  const auto replaced = parse_controller_json(
      "{\"name\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(replaced.has_value()) << localized(replaced.error());
  EXPECT_EQ((*replaced)["name"],
            "a\xEF\xBF\xBD"
            "b");
}

// ---- against the stand-in engine -------------------------------------------------------------

class ControllerEngine : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.start()) << "the stand-in did not come up"; }
  StandinEngine engine{GetParam()};
  bool mihomo() const { return GetParam() == Role::mihomo; }
  // A call of the application's table: method, path, optional JSON body.
  ControllerResult call(std::string_view method, std::string_view path, std::optional<std::string> body = {}) {
    return send_controller_request(controller_request(engine.endpoint(), method, path), body);
  }
};

TEST_P(ControllerEngine, ReadsTheJsonOfEveryGetCall) {
  const auto ep = engine.endpoint();
  const auto version = controller_get_json(ep, "/version");
  ASSERT_TRUE(version.has_value()) << localized(version.error());
  EXPECT_EQ((*version)["version"], mihomo() ? "v1.19.2" : "sing-box 1.13.2");

  const auto configs = controller_get_json(ep, "/configs");
  ASSERT_TRUE(configs.has_value()) << localized(configs.error());
  EXPECT_EQ((*configs)["mode"], mihomo() ? "rule" : "Rule");
  EXPECT_EQ((*configs)["tun"].is_object(), mihomo());

  const auto proxies = controller_get_json(ep, "/proxies");
  ASSERT_TRUE(proxies.has_value()) << localized(proxies.error());
  const std::string group = mihomo() ? "Select" : "proxy";
  EXPECT_TRUE((*proxies)["proxies"][group]["all"].is_array());

  const std::string node = mihomo() ? "é/b" : "hk 01";
  const auto one = controller_get_json(ep, controller_path({"/proxies", node}));
  ASSERT_TRUE(one.has_value()) << localized(one.error());
  EXPECT_EQ((*one)["name"], node);

  const auto rules = controller_get_json(ep, "/rules");
  ASSERT_TRUE(rules.has_value()) << localized(rules.error());
  EXPECT_TRUE((*rules)["rules"].is_array());

  // The node delay form: the probe URL inserted unchanged.
  const auto delay = controller_get_json(
      ep, controller_path({"/proxies", node, "delay"}) + "?url=https://probe.example/generate_204&timeout=5000");
  ASSERT_TRUE(delay.has_value()) << localized(delay.error());
  EXPECT_GT((*delay)["delay"].get<int>(), 0);

  const std::string auto_group = mihomo() ? "Auto" : "auto";
  const auto group_delay = controller_get_json(ep, controller_path({"/group", auto_group, "delay"}) +
                                                       "?url=https%3A%2F%2Fprobe.example%2Fgenerate_204&timeout=5000");
  ASSERT_TRUE(group_delay.has_value()) << localized(group_delay.error());
  EXPECT_TRUE(group_delay->is_object());

  const auto dns = controller_get_json(ep, "/dns/query?name=example.com&type=A");
  ASSERT_TRUE(dns.has_value()) << localized(dns.error());
  EXPECT_EQ((*dns)["Answer"].size(), 1u);
}

// The stand-in with a subscription's worth of generated nodes beside its own; the switch is read
// with the configuration, so it is set before the start.
class ControllerEngineWithNodes : public ControllerEngine {
 protected:
  void SetUp() override {
    engine.fault("generated_nodes=40");
    ControllerEngine::SetUp();
  }
};

// The groups of the engine's whole reply: each role's own, the generated group, GLOBAL last with
// what each engine puts in it, and the delay that was just measured.
TEST_P(ControllerEngineWithNodes, ReadsTheGroupsOfTheWholeReply) {
  const auto ep = engine.endpoint();
  ASSERT_TRUE(node_delay_request(ep, mihomo() ? "Proxy A" : "hk 01", mihomo() ? kPrimaryProbeUrl : kSecureProbeUrl,
                                 std::chrono::seconds(5))
                  .cls == DelayClass::ok);
  const auto read = load_proxy_groups(ep);
  ASSERT_TRUE(read.has_value()) << localized(read.error());

  static const char* kRegions[] = {"🇭🇰 Hong Kong", "🇯🇵 Japan", "🇺🇸 United States", "🇸🇬 Singapore",
                                   "🇹🇼 Taiwan",    "🇰🇷 Korea", "🇬🇧 London",        "Relay"};
  std::string generated;
  for (int i = 1; i <= 40; ++i) generated += fmt::format(" {} {:05}[Shadowsocks]", kRegions[(i - 1) % 8], i);
  const char* groups =
      mihomo()
          ? "Auto (URLTest) now=Proxy A fixed=-: Proxy A[Shadowsocks,ms] é/b[Trojan]\n"
            "Generated (Selector) now={first} fixed=-:{generated}\n"
            "Select (Selector) now=Auto fixed=-: Auto[URLTest] Proxy A[Shadowsocks,ms] é/b[Trojan] DIRECT[Direct]\n"
            "GLOBAL (Selector) now=DIRECT fixed=-: DIRECT[Direct] REJECT[Reject] Proxy A[Shadowsocks,ms] "
            "é/b[Trojan] Select[Selector] Auto[URLTest]{generated} Generated[Selector]\n"
          : "Generated (Selector) now={first} fixed=-:{generated}\n"
            "auto (URLTest) now=hk 01 fixed=-: hk 01[Shadowsocks,ms] jp-01[VMess]\n"
            "proxy (Selector) now=auto fixed=-: auto[URLTest,ms] hk 01[Shadowsocks,ms] direct[Direct]\n"
            "GLOBAL (Fallback) now=direct fixed=-: proxy[Selector,ms] auto[URLTest,ms] hk 01[Shadowsocks,ms] "
            "jp-01[VMess]{generated} Generated[Selector]\n";
  const std::string expected = fmt::format(
      fmt::runtime(groups), fmt::arg("first", fmt::format("{} 00001", kRegions[0])), fmt::arg("generated", generated));
  EXPECT_EQ(test::groups_text(*read, false), expected);
}

INSTANTIATE_TEST_SUITE_P(Roles, ControllerEngineWithNodes, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(test::role_name(info.param)); });

TEST_P(ControllerEngine, SendsTheChangingCallsWithTheirBodies) {
  // PATCH /configs changes the mode (sing-box: only because a clash_mode Global rule exists).
  auto patched = call("PATCH", "/configs", R"({"mode":"global"})");
  ASSERT_TRUE(patched.has_value()) << patched.error().description;
  EXPECT_EQ(patched->status, 204);
  EXPECT_EQ(patched->body, "");
  EXPECT_EQ(controller_get_json(engine.endpoint(), "/configs").value()["mode"], mihomo() ? "global" : "Global");

  // PUT /configs?force=true reloads the written file.
  const Json reload = {{"path", engine.config_path().string()}, {"payload", ""}};
  auto reloaded = call("PUT", "/configs?force=true", reload.dump());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().description;
  EXPECT_EQ(reloaded->status, 204);

  // PUT /proxies/{group} selects a member; the choice is visible afterwards.
  const std::string group = mihomo() ? "Select" : "proxy";
  const std::string member = mihomo() ? "é/b" : "hk 01";
  auto selected = call("PUT", controller_path({"/proxies", group}), Json{{"name", member}}.dump());
  ASSERT_TRUE(selected.has_value()) << selected.error().description;
  EXPECT_EQ(selected->status, 204);
  EXPECT_EQ(controller_get_json(engine.endpoint(), controller_path({"/proxies", group})).value()["now"], member);

  // A selection the engine refuses is a status failure carrying the status.
  auto refused = call("PUT", controller_path({"/proxies", group}), R"({"name":"nobody"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ControllerFailureKind::status);
  EXPECT_EQ(refused.error().status, 400);

  // DELETE /proxies/{group} clears a pinned choice on mihomo; sing-box has no such route (405).
  const std::string auto_group = mihomo() ? "Auto" : "auto";
  auto cleared = call("DELETE", controller_path({"/proxies", auto_group}));
  if (mihomo()) {
    ASSERT_TRUE(cleared.has_value()) << cleared.error().description;
    EXPECT_EQ(cleared->status, 204);
  } else {
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().status, 405);
  }

  // DELETE /connections/{id} answers 204 for any id.
  auto closed = call("DELETE", controller_path({"/connections", "5b0f-not-there"}));
  ASSERT_TRUE(closed.has_value()) << closed.error().description;
  EXPECT_EQ(closed->status, 204);
}

TEST_P(ControllerEngine, StatusFailuresNameThePathAndUrlButNeverTheSecret) {
  const std::string base = "http://127.0.0.1:" + std::to_string(engine.ctl);
  struct Case {
    ControllerEndpoint endpoint;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {engine.endpoint("wrong-secret"), "/version", "GET /version: " + base + "/version: status code 401"},
      {engine.endpoint(""), "/proxies", "GET /proxies: " + base + "/proxies: status code 401"},
      {engine.endpoint(), "/proxies/Nope", "GET /proxies/Nope: " + base + "/proxies/Nope: status code 404"},
      {engine.endpoint(), "/no-such-route", "GET /no-such-route: " + base + "/no-such-route: status code 404"},
  };
  for (const auto& c : cases) {
    const auto r = controller_get_json(c.endpoint, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(localized(r.error()), c.expected);
    EXPECT_EQ(localized(r.error()).find(test::kSecret), std::string::npos);
  }
  // A failed delay test keeps its status for the caller's classification.
  engine.fault("delay_fail=*");
  const std::string node = mihomo() ? "Proxy A" : "jp-01";
  const auto failed = send_controller_request(
      controller_request(engine.endpoint(), "GET",
                         controller_path({"/proxies", node, "delay"}) + "?url=https://p.example/x&timeout=5000"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ControllerFailureKind::status);
  EXPECT_EQ(failed.error().status, 503);
}

// Runs `request` on a thread and moves the test's clock on until it has ended: a time limit strikes
// when the clock passes it, however long the exchange takes in real time.
template <class F>
auto on_jumping_clock(platform::ManualClock& clock, F request) {
  auto pending = std::async(std::launch::async, request);
  while (pending.wait_for(20ms) != std::future_status::ready) clock.advance(250ms);
  return pending.get();
}

TEST_P(ControllerEngine, AHungRequestEndsAtTheTimeLimit) {
  engine.fault("hang_request=/proxies");
  platform::ManualClock clock(false);
  ControllerClient quick;
  quick.overall_limit = 300ms;
  quick.clock = &clock;
  const auto r = on_jumping_clock(clock, [&] {
    return send_controller_request(controller_url_request(quick, engine.endpoint(), "GET", "/proxies"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ControllerFailureKind::timeout);
  EXPECT_FALSE(r.error().status.has_value());
  EXPECT_NE(r.error().description.find("timed out after 300 ms"), std::string::npos) << r.error().description;
  // Other paths still answer.
  EXPECT_TRUE(controller_get_json(engine.endpoint(), "/version").has_value());
}

// The outbound traffic reaches now, as the engine reports it: the final rule's target in rule mode,
// else the selection chain from GLOBAL to the node it ends at, with that node's type.
TEST(CurrentOutbound, FollowsTheFinalRuleOrTheGlobalSelectionToItsNode) {
  StandinEngine engine(Role::mihomo);
  ASSERT_TRUE(engine.start()) << "the stand-in did not come up";
  const auto ep = engine.endpoint();
  auto call = [&](std::string_view method, std::string_view path, std::string body) {
    auto r = send_controller_request(controller_request(ep, method, path), body);
    ASSERT_TRUE(r.has_value()) << r.error().description;
    ASSERT_EQ(r->status, 204) << path;
  };

  auto rule = resolve_current_outbound(ep, std::string("Fallback"));
  ASSERT_TRUE(rule) << localized(rule.error());
  EXPECT_EQ(rule->mode, "rule");
  EXPECT_EQ(rule->node, "DIRECT");  // MATCH,DIRECT: the engine's own final rule wins over the hint
  EXPECT_EQ(rule->chain, std::vector<std::string>{"DIRECT"});

  call("PATCH", "/configs", R"({"mode":"global"})");
  call("PUT", controller_path({"/proxies", "GLOBAL"}), R"({"name":"Select"})");
  call("PUT", controller_path({"/proxies", "Select"}), R"({"name":"é/b"})");
  auto global = resolve_current_outbound(ep, std::nullopt);
  ASSERT_TRUE(global) << localized(global.error());
  EXPECT_EQ(global->mode, "global");
  EXPECT_EQ(global->chain, std::vector<std::string>{"GLOBAL"});
  EXPECT_EQ(global->node, "é/b");
  EXPECT_EQ(global->node_type, "Trojan");
  // A group that ends the chain (Auto picks its own node) is followed to that node.
  call("PUT", controller_path({"/proxies", "Select"}), R"({"name":"Auto"})");
  auto automatic = resolve_current_outbound(ep, std::nullopt);
  ASSERT_TRUE(automatic) << localized(automatic.error());
  EXPECT_TRUE(automatic->node == "Proxy A" || automatic->node == "é/b") << automatic->node;
  EXPECT_TRUE(automatic->node_type == "Shadowsocks" || automatic->node_type == "Trojan");

  // An engine that does not answer: the controller's error, not an outbound.
  engine.kill();
  EXPECT_FALSE(resolve_current_outbound(ep, std::nullopt));
}

// In every mode, on both engines, the outbound is where the engine sends the traffic: mihomo
// through GLOBAL or DIRECT itself (its final rule leads to a group here, which neither global nor
// direct mode passes through); sing-box, which reports its mode capitalised and routes a mode only
// through the rule that names it, through that rule's outbound, not its synthetic GLOBAL entry
// (which names the route's default outbound, "direct" here). The outbound check tests that node's
// delay in rule and global mode, whatever the letter case the engine reports its mode in, and
// concludes nothing of a direct outbound.
TEST(CurrentOutbound, IsWhereEachModeSendsTheTrafficOnBothEngines) {
  using Check = OutboundCheck;
  struct Case {
    Role role;
    std::string mode;
    std::string node;
    std::string entry;
    Check check;
  };
  const Case cases[] = {
      {Role::mihomo, "rule", "Proxy A", "Select", Check::Passed},
      {Role::mihomo, "global", "é/b", "GLOBAL", Check::Passed},
      {Role::mihomo, "direct", "DIRECT", "DIRECT", Check::Inconclusive},
      {Role::singbox, "rule", "direct", "direct", Check::Inconclusive},
      {Role::singbox, "global", "hk 01", "proxy", Check::Passed},
      {Role::singbox, "direct", "direct", "direct", Check::Inconclusive},
  };
  const std::string mihomo_config = test::replace_all(test::kMihomoConfig, "MATCH,DIRECT", "MATCH,Select");
  for (const Role role : {Role::mihomo, Role::singbox}) {
    const bool mihomo = role == Role::mihomo;
    StandinEngine engine(role, 0, mihomo ? std::string_view(mihomo_config) : std::string_view());
    ASSERT_TRUE(engine.start()) << "the stand-in did not come up";
    const auto ep = engine.endpoint();
    auto call = [&](std::string_view path, std::string body, std::string_view method = "PUT") {
      auto r = send_controller_request(controller_request(ep, method, path), body);
      ASSERT_TRUE(r.has_value()) << r.error().description;
      ASSERT_EQ(r->status, 204) << path;
    };
    if (mihomo) {
      call(controller_path({"/proxies", "Select"}), R"({"name":"Proxy A"})");
      call(controller_path({"/proxies", "GLOBAL"}), R"({"name":"é/b"})");
    } else {
      call(controller_path({"/proxies", "proxy"}), R"({"name":"hk 01"})");
    }
    // What the current-outbound command passes: the final target of the configuration it runs.
    const auto hint = config_final_target(standin::test::read_text(engine.config_path()));
    for (const auto& c : cases) {
      if (c.role != role) continue;
      SCOPED_TRACE(std::string(test::role_name(role)) + " " + c.mode);
      call("/configs", nlohmann::json{{"mode", c.mode}}.dump(), "PATCH");
      auto out = resolve_current_outbound(ep, hint);
      ASSERT_TRUE(out) << localized(out.error());
      std::string reported = c.mode;
      if (!mihomo) reported[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reported[0])));
      EXPECT_EQ(out->mode, reported);
      EXPECT_EQ(out->node, c.node);
      EXPECT_EQ(out->chain, std::vector<std::string>{c.entry});
      EXPECT_EQ(test_outbound_delay(ep, kSecureProbeUrl), c.check);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, ControllerEngine, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(test::role_name(info.param)); });

// An engine that accepts the request and never answers: the GET gives up at the controller's
// 5-second limit with the time-out in its text, rather than hang.
TEST(ControllerFailures, GetJsonGivesUpAfterFiveSeconds) {
  StandinEngine engine(Role::mihomo);
  ASSERT_TRUE(engine.start());
  engine.fault("hang_request=/configs");
  platform::ManualClock clock(false);
  ControllerClient client;  // the limit every controller GET has, on the test's clock
  client.clock = &clock;
  const auto r = on_jumping_clock(clock, [&] { return controller_get_json(engine.endpoint(), "/configs", client); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(localized(r.error()).starts_with("GET /configs: ")) << localized(r.error());
  EXPECT_NE(localized(r.error()).find("timed out after 5000 ms"), std::string::npos) << localized(r.error());
}

TEST(ControllerFailures, RefusedConnectionIsAConnectFailure) {
  const std::uint16_t port = test::free_port();  // nothing listens there
  const auto r = send_controller_request(controller_request({port, "s"}, "GET", "/version"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ControllerFailureKind::connect);
  const auto text = controller_get_json({port, "s"}, "/version");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(localized(text.error()).starts_with("GET /version: ")) << localized(text.error());
  EXPECT_NE(localized(text.error()).find("Connection refused"), std::string::npos) << localized(text.error());
}

// The secret goes only to the engine process shown to hold the controller: once that process has
// ended, neither a request nor a stream's connect reaches whatever listens on its port now; while
// it lives, both do.
TEST(ControllerFailures, NothingCarriesTheSecretOnceItsHolderHasEnded) {
  std::atomic<int> received{0};
  standin::test::LoopbackHttpServer stranger([&](const standin::test::HttpRequest&) {
    ++received;
    return standin::test::engine_reply::version_mihomo();
  });
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto ended = platform::process_identity(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(ended);
  const auto alive = platform::process_identity(::getpid());
  ASSERT_TRUE(alive);

  for (const auto& [holder, sent] : {std::pair{*ended, 0}, std::pair{*alive, 1}}) {
    SCOPED_TRACE(sent);
    received = 0;
    const ControllerEndpoint endpoint{stranger.port, "s3cret", holder};
    const auto r = send_controller_request(controller_request(endpoint, "GET", "/version"));
    EXPECT_EQ(r.has_value(), sent == 1);
    if (!r) {
      EXPECT_EQ(r.error().kind, ControllerFailureKind::connect);
      EXPECT_EQ(r.error().description, kHolderGone);
    }
    EXPECT_EQ(received.load(), sent);

    // A stream: the reader asks before every connect; the stranger answers no upgrade, so a reader
    // that connects fails and tries again.
    received = 0;
    auto handle = std::make_shared<StreamHandle>(platform::system_clock().monotonic());
    std::atomic<int> refused{0};
    StreamHooks hooks;
    hooks.connect_failed = [&] { ++refused; };
    const auto target = stream_target(kTrafficStream, endpoint);
    std::jthread reader([&](std::stop_token stop) {
      run_stream_reader(
          target.url, handle, target.params, [](std::optional<std::string_view>) {}, hooks, platform::system_clock(),
          stop);
    });
    EXPECT_TRUE(test::wait_until([&] { return refused >= 2; }, 30s));
    handle->stop();
    reader.join();
    EXPECT_EQ(received.load() > 0, sent == 1) << received.load();
  }
}

TEST(ControllerFailures, BodiesThatCannotBeReadOrDecoded) {
  const std::string big(kControllerBodyLimit + 1, ' ');
  struct Case {
    std::string reply;
    std::string expected_head;  // the error text starts with it; empty: success
  };
  // Bodies as given, without the engines' newline: their sizes are the limit's edges.
  auto body = [](const std::string& text, int code = 200) {
    return test::reply::raw(code, {"Content-Type: application/json"}, text);
  };
  const Case cases[] = {
      {body(big), "read /x: error reading response body: response body exceeds 10485760 bytes"},
      {body(std::string(kControllerBodyLimit - 2, ' ') + "{}"), ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"cut\":",
       "read /x: error reading response body: "},
      {body("<html>nope</html>"), "decode /x: expected value at line 1 column 1"},
      {body(""), "decode /x: EOF while parsing a value at line 1 column 0"},
      {test::reply::message(500, "DNS section is disabled"), "GET /x: http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    test::LoopbackHttpServer server([&](const test::HttpRequest&) { return c.reply; });
    const auto r = controller_get_json({server.port, "s"}, "/x");
    if (c.expected_head.empty()) {
      EXPECT_TRUE(r.has_value()) << localized(r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.expected_head;
    EXPECT_TRUE(localized(r.error()).starts_with(c.expected_head)) << localized(r.error());
  }
}

TEST(ControllerFailures, NoProxyIsTakenFromTheEnvironment) {
  StandinEngine engine(Role::mihomo);
  ASSERT_TRUE(engine.start());
  test::LoopbackHttpServer proxy(
      [](const test::HttpRequest&) { return test::reply::json(200, R"({"meta":true,"version":"from the proxy"})"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) ::setenv(n, proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const auto r = controller_get_json(engine.endpoint(), "/version");
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r.has_value()) << localized(r.error());
  EXPECT_EQ((*r)["version"], "v1.19.2");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace velmoran::app::bridge
