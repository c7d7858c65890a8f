#pragma once
// Test support: the stand-in engine as a real process on free loopback ports in a temporary home,
// and a one-shot raw HTTP server for replies the engine never gives. Included by tests only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/bridge/controller.h"

extern char** environ;

namespace velmoran::app::bridge::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
  return s;
}

enum class Role { mihomo, singbox };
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
class StandinEngine {
 public:
  explicit StandinEngine(Role role, std::uint16_t ctl_port = 0) : role_(role) {
    dir_ = fs::temp_directory_path() / ("bridge-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctl = ctl_port != 0 ? ctl_port : free_port();
    mixed = free_port();
    std::string config = role == Role::mihomo ? kMihomoConfig : kSingboxConfig;
    config = replace_all(config, "@CTL@", std::to_string(ctl));
    config = replace_all(config, "@MIXED@", std::to_string(mixed));
    config = replace_all(config, "@SECRET@", kSecret);
    std::ofstream(config_path()) << config;
  }
  ~StandinEngine() {
    kill();
    fs::remove_all(dir_);
  }
  StandinEngine(const StandinEngine&) = delete;
  StandinEngine& operator=(const StandinEngine&) = delete;

  fs::path config_path() const { return dir_ / "config.yaml"; }
  void fault(const std::string& line) { std::ofstream(dir_ / "standin-faults", std::ios::app) << line << "\n"; }
  ControllerEndpoint endpoint(std::string secret = kSecret) const { return ControllerEndpoint{ctl, std::move(secret)}; }

  // Starts the process and waits until GET /version answers 200.
  bool start() {
    const std::string program = std::string(STANDIN_ENGINE_DIR) + (role_ == Role::mihomo ? "/mihomo" : "/sing-box");
    std::vector<std::string> args =
        role_ == Role::mihomo ? std::vector<std::string>{"-d", dir_.string(), "-f", config_path().string()}
                              : std::vector<std::string>{"run", "-D", dir_.string(), "-c", config_path().string()};
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string(*e).starts_with("STANDIN_")) envs.emplace_back(*e);
    const std::string log = (dir_ / "engine.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return wait_until(
        [&] {
          ControllerClient quick;
          quick.overall_limit = 500ms;
          const auto r = send_controller_request(controller_url_request(quick, endpoint(), "GET", "/version"));
          return r.has_value() && r->status == 200;
        },
        10s);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  Role role() const { return role_; }
  std::uint16_t ctl = 0;
  std::uint16_t mixed = 0;

 private:
  Role role_;
  fs::path dir_;
  pid_t pid_ = -1;
  static inline std::atomic<int> counter_{0};
};

// A loopback server that answers every connection with the same raw bytes (then closes), and
// counts the connections it accepted.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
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

inline std::string http_reply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace velmoran::app::bridge::test
