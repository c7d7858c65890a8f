#pragma once
// Test support: the stand-in engine as a real process on free loopback ports in a temporary home,
// and a one-shot raw HTTP server for replies the engine never gives. Included by tests only.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "standins/engine/test_harness.h"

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
  "route": {"rules": [{"clash_mode": "Global", "outbound": "proxy"},
                      {"domain_suffix": ["google.com"], "action": "route", "outbound": "proxy"}],
            "final": "direct"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:@CTL@", "secret": "@SECRET@"}}
})";

// One stand-in engine process in its own temporary home, killed and removed at the end.
class StandinEngine : public standin::test::EngineProcess {
 public:
  explicit StandinEngine(Role role, std::uint16_t ctl_port = 0)
      : EngineProcess(role, replace_all(role == Role::mihomo ? kMihomoConfig : kSingboxConfig, "@SECRET@", kSecret), {},
                      ctl_port, "bridge") {}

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

// A loopback server that answers every connection with the same raw bytes (then closes), and
// counts the connections it accepted.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_loopback(port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        std::string head;
        char ch;
        while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
        for (std::size_t sent = 0; sent < reply_.size();) {
          const auto n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
};

// A loopback server that answers each request with what `reply` makes of its request line
// ("GET /path?query HTTP/1.1"), then closes; it records the request lines.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = listen_loopback(port, 64);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::string head;
          char ch;
          while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
          const std::string line = head.substr(0, head.find("\r\n"));
          {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
          }
          const std::string out = reply_(line);
          for (std::size_t sent = 0; sent < out.size();) {
            const auto n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          ::shutdown(c, SHUT_RDWR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // answers in flight end
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::uint16_t port = 0;

 private:
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string http_reply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace velmoran::app::bridge::test
