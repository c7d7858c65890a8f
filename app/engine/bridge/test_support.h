#pragma once
// Test support: the stand-in engine as a real process on free loopback ports in a temporary home,
// and the tests' one loopback HTTP server with the engines' replies (or, for a client's robustness,
// bytes no engine sends). Included by tests only.
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "app/engine/bridge/proxies.h"
#include "standins/engine/test_harness.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::bridge::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using standin::test::free_port;
using standin::test::listen_loopback;
using standin::test::replace_all;
using standin::test::Role;
using standin::test::wait_until;

inline const char* role_name(Role r) { return r == Role::mihomo ? "mihomo" : "singbox"; }

inline const char* kSecret = "9f1c-secret-77";

inline const char* kMihomoConfig = R"(mixed-port: @MIXED@
external-controller: 127.0.0.1:@CTL@
secret: @SECRET@
mode: rule
log-level: info
dns: {enable: true}
proxies:
  - {name: "Proxy A", type: ss, server: a.example, port: 1}
  - {name: "é/b", type: trojan, server: c.example, port: 3}
proxy-groups:
  - {name: Select, type: select, proxies: [Auto, "Proxy A", "é/b", DIRECT]}
  - {name: Auto, type: url-test, proxies: ["Proxy A", "é/b"], url: "https://probe.example/204"}
rules:
  - DOMAIN-SUFFIX,google.com,Select
  - MATCH,DIRECT
)";

inline const char* kSingboxConfig = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": @MIXED@}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "hk 01", "direct"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["hk 01", "jp-01"]},
    {"type": "shadowsocks", "tag": "hk 01", "server": "a.example", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
    {"type": "vmess", "tag": "jp-01", "server": "b.example", "server_port": 2, "uuid": "x"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [{"clash_mode": "Direct", "outbound": "direct"},
                      {"clash_mode": "Global", "outbound": "proxy"},
                      {"domain_suffix": ["google.com"], "action": "route", "outbound": "proxy"}],
            "final": "direct"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:@CTL@", "secret": "@SECRET@"}}
})";

// One stand-in engine process in its own temporary home, killed and removed at the end.
class StandinEngine : public standin::test::EngineProcess {
 public:
  // `config`: the role's configuration of its own (with @MIXED@, @CTL@ and @SECRET@), else the
  // one above.
  explicit StandinEngine(Role role, std::uint16_t ctl_port = 0, std::string_view config = {})
      : EngineProcess(
            role,
            replace_all(std::string(config.empty() ? (role == Role::mihomo ? kMihomoConfig : kSingboxConfig) : config),
                        "@SECRET@", kSecret),
            {}, ctl_port, "bridge") {}

  ControllerEndpoint endpoint(std::string secret = kSecret) const { return ControllerEndpoint{ctl, std::move(secret)}; }

  // Starts the process and waits until GET /version answers 200.
  bool start() {
    return EngineProcess::start(
        [&] {
          ControllerClient quick;
          quick.overall_limit = 500ms;
          const auto r = send_controller_request(controller_url_request(quick, endpoint(), "GET", "/version"));
          return r.has_value() && r->status == 200;
        },
        10s);
  }
  void kill() { stop(); }
};

// The tests' loopback HTTP server, and the engines' replies to build a controller's answers from.
using standin::test::HttpRequest;
using standin::test::LoopbackHttpServer;
namespace reply = standin::test::engine_reply;

// A reading of the proxies reply as text to compare with: one line per group, `name (kind)
// now=… fixed=…:` ("-" for none) and its members as `name[kind,down,12ms]`, where a node that is
// alive and has no delay leaves those out. With `delay_values` off a delay is written "ms" alone,
// for an engine whose measured values vary.
inline std::string groups_text(const ProxyGroups& table, bool delay_values = true) {
  std::string out;
  for (const ProxyGroup& g : table.groups) {
    out += fmt::format("{} ({}) now={} fixed={}:", g.name, g.kind, g.now.value_or("-"), g.fixed.value_or("-"));
    for (const std::uint32_t i : g.members) {
      const ProxyNode& n = table.node(i);
      out += fmt::format(" {}[{}", n.name, n.kind);
      if (!n.alive) out += ",down";
      if (n.delay_ms) out += delay_values ? fmt::format(",{}ms", *n.delay_ms) : std::string(",ms");
      out += ']';
    }
    out += '\n';
  }
  return out;
}

}  // namespace velmoran::app::bridge::test
