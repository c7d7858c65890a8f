#pragma once
// Test support for the stand-in engine, header-only and included by tests only: the program started
// as a real process in either role on free loopback ports in its own temporary home, waited for,
// and killed and removed in teardown. The test target defines STANDIN_ENGINE_DIR, the build folder
// that holds the `mihomo` and `sing-box` names of the program.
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
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velmoran::standin::test {

namespace fs = std::filesystem;

// A listening TCP socket on 127.0.0.1 at a port the system picks; `port` receives the port.
inline int listen_loopback(std::uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that was free a moment ago (bound and released). It is drawn below the system's
// range of ephemeral ports: a port the system picked would be handed out again to the next socket
// bound to port 0 (a test's own server, the engine's controller, another test run), which then holds
// the port the test meant for the engine. Where that range leaves no room, the system picks.
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 12000) {
    static std::atomic<std::uint64_t> draws{static_cast<std::uint64_t>(std::random_device{}()) << 20 ^ ::getpid()};
    for (int attempt = 0; attempt < 200; ++attempt) {
      // A simple mix of a process-wide counter: distinct tests and runs land on distinct ports.
      std::uint64_t x = draws.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      x ^= x >> 31;
      const auto candidate = static_cast<std::uint16_t>(10000 + x % (low - 10000));
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(candidate);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (bound) return candidate;
    }
  }
  std::uint16_t port = 0;
  ::close(listen_loopback(port, 0));
  return port;
}

// A plain HTTP request through the engine's mixed port to a loopback server, read to its end:
// the engine logs it and counts its traffic.
inline void proxied_request(std::uint16_t mixed, std::uint16_t target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mixed);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string port = std::to_string(target);
    const std::string req =
        "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

// Polls `pred` every 20 ms until it holds or `limit` has passed; the last answer counts.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Role { mihomo, singbox };

// One stand-in process in its own temporary home directory, killed and removed at the end. The
// config text may hold @CTL@ and @MIXED@, replaced by the controller and mixed ports. The child's
// environment is the test's own without STANDIN_* switches, plus `env`; its standard output and
// error go to stdout.log and stderr.log in the home.
class EngineProcess {
 public:
  EngineProcess(Role role, std::string config, std::map<std::string, std::string> env = {}, std::uint16_t ctl_port = 0,
                const std::string& dir_prefix = "standin")
      : role_(role), env_(std::move(env)) {
    dir_ =
        fs::temp_directory_path() / (dir_prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctl = ctl_port != 0 ? ctl_port : free_port();
    mixed = free_port();
    write_config(std::move(config));
  }
  ~EngineProcess() {
    stop();
    fs::remove_all(dir_);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  void write_config(std::string config) {
    config = replace_all(config, "@CTL@", std::to_string(ctl));
    config = replace_all(config, "@MIXED@", std::to_string(mixed));
    std::ofstream(config_path()) << config;
  }
  // Appends one line to the stand-in's fault switch file.
  void fault(const std::string& line) { std::ofstream(dir_ / "standin-faults", std::ios::app) << line << "\n"; }
  const fs::path& dir() const { return dir_; }
  fs::path config_path() const { return dir_ / "config.yaml"; }
  Role role() const { return role_; }

  // Starts the process; with no arguments, the role's usual command line on this home and config.
  void launch(std::vector<std::string> args = {}) {
    if (args.empty()) {
      args = role_ == Role::mihomo ? std::vector<std::string>{"-d", dir_.string(), "-f", config_path().string()}
                                   : std::vector<std::string>{"run", "-D", dir_.string(), "-c", config_path().string()};
    }
    const std::string program = std::string(STANDIN_ENGINE_DIR) + (role_ == Role::mihomo ? "/mihomo" : "/sing-box");
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string(*e).starts_with("STANDIN_")) envs.emplace_back(*e);
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    const std::string out_path = (dir_ / "stdout.log").string();
    const std::string err_path = (dir_ / "stderr.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Launches with the usual command line and waits until `ready` holds (the caller's probe of the
  // controller); false when it does not within `limit`.
  bool start(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    launch();
    return wait_until(ready, limit);
  }

  std::string out() const { return read_text(dir_ / "stdout.log"); }
  std::string err() const { return read_text(dir_ / "stderr.log"); }
  // The stream each role writes its log lines to.
  std::string log() const { return role_ == Role::mihomo ? out() : err(); }
  // Waits until the log holds `needle`; the default limit only guards against a hang.
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, limit);
  }
  // The exit status once the process has ended within the limit (128 + signal when killed), or -1.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    int code = -1;
    wait_until(
        [&] {
          int st = 0;
          if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
          }
          return code >= 0;
        },
        limit);
    return code;
  }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Kills the process (SIGKILL) and reaps it; nothing when it is not running.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint16_t ctl = 0;
  std::uint16_t mixed = 0;

 private:
  bool exited() const {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == pid_;
  }
  Role role_;
  std::map<std::string, std::string> env_;
  fs::path dir_;
  pid_t pid_ = -1;
  static inline std::atomic<int> counter_{0};
};

}  // namespace velmoran::standin::test
