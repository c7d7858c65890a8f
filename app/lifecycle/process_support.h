#pragma once
// What the process tests of the exit flow share: a home with the user's own proxy settings in the
// networksetup stand-in and a store whose active profile the stand-in engine runs, the real
// executable under the headless switch (driven through its standard input, followed through its
// trace), and the clean-up of every process a run leaves: the engine handed over and the guard.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/engine/descriptor.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::lifecycle::process_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline const fs::path kBuild = VELMORAN_BINARY_DIR;
inline const fs::path kApp = kBuild / "app/velmoran";
inline const fs::path kEngine = kBuild / "standins/engine/mihomo";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Whether the pid runs (a zombie does not).
inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 4, ") Z ") != 0;
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline json endpoint(const std::string& server, int port, bool enabled = true) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

// The user's own settings: a company proxy on Wi-Fi, a secure proxy left off on Ethernet.
inline json user_services() {
  return json::array({
      {{"name", "Wi-Fi"},
       {"enabled", true},
       {"hardware_port", "Wi-Fi"},
       {"device", "en0"},
       {"web", endpoint("proxy.corp.example", 3128)},
       {"secure", endpoint("proxy.corp.example", 3128)},
       {"bypass", {"*.corp.example"}}},
      {{"name", "Ethernet"},
       {"enabled", true},
       {"hardware_port", "Ethernet"},
       {"device", "en5"},
       {"secure", endpoint("198.51.100.9", 8443, false)}},
  });
}

class Home {
 public:
  Home() : port_(free_port()) {
    fs::create_directories(standins());
    fs::create_directories(data());
    std::ofstream(standins() / "networksetup.state.json") << json{{"services", user_services()}}.dump();
    const std::string profile =
        "mixed-port: " + std::to_string(port_) + "\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
    const json store = {
        {"schema_version", 2},
        {"profiles", json::array({{{"id", "p"}, {"name", "P"}, {"kind", "local"}, {"content", profile}}})},
        {"overrides", json::array()},
        {"engine", {{"engine", "mihomo"}, {"mixed_port", port_}}},
        {"active_profile", "p"},
        {"ui", {{"theme", "light"}, {"lang", "en"}}}};
    std::ofstream(data() / "store.json") << store.dump();
  }
  ~Home() { kill_leftovers(); }

  fs::path data() const { return home_.data_dir(); }
  fs::path standins() const { return home_.root() / "standins"; }
  fs::path trace() const { return home_.root() / "trace"; }
  std::uint16_t port() const { return port_; }
  // The engine the application finds through its override (the stand-in unless changed).
  void set_engine(fs::path path) { engine_ = std::move(path); }
  // One more variable of the application's environment (which its engine inherits), "NAME=value".
  void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }

  std::vector<std::string> env() const {
    std::vector<std::string> all = {"HOME=" + home_.root().string(),
                                    "PATH=/usr/bin:/bin",
                                    "VELMORAN_STANDIN_STATE_DIR=" + standins().string(),
                                    "VELMORAN_HEADLESS_TRACE=" + trace().string(),
                                    "VELMORAN_MIHOMO_BIN=" + engine_.string(),
                                    "VELMORAN_GUARD_PASS_MS=100"};
    all.insert(all.end(), extra_env_.begin(), extra_env_.end());
    return all;
  }

  // The engine of the descriptor, when one is recorded.
  std::optional<pid_t> engine_pid() const {
    auto d = engine::read_core_descriptor(data() / "runtime");
    if (!d || d->pid == 0) return std::nullopt;
    return static_cast<pid_t>(d->pid);
  }
  // The guard process the launchctl stand-in started, while it runs.
  std::optional<pid_t> guard_pid() const {
    std::ifstream in(standins() / "launchctl.state.json");
    const json state = json::parse(in, nullptr, false);
    if (!state.is_object() || !state.contains("services")) return std::nullopt;
    for (const auto& [target, job] : state["services"].items()) {
      const pid_t pid = job.value("pid", 0);
      if (alive(pid)) return pid;
    }
    return std::nullopt;
  }
  void remember_engine() {
    if (auto pid = engine_pid()) engines_.push_back(*pid);
  }
  // Every engine this home has seen and every guard: none may outlive the test.
  void kill_leftovers() {
    remember_engine();
    if (auto g = guard_pid()) ::kill(*g, SIGKILL);
    for (pid_t pid : engines_)
      if (alive(pid)) ::kill(pid, SIGKILL);
  }
  bool any_engine_alive() {
    remember_engine();
    for (pid_t pid : engines_)
      if (alive(pid)) return true;
    return false;
  }

  // What networksetup reports for every service, as the application reads it.
  std::map<std::string, core::sysproxy::ServiceSnapshot> reported() const {
    ::setenv("VELMORAN_STANDIN_STATE_DIR", standins().c_str(), 1);
    std::map<std::string, core::sysproxy::ServiceSnapshot> out;
    for (const char* name : {"Wi-Fi", "Ethernet"}) {
      auto s = sysproxy::read_service_snapshot(name);
      EXPECT_TRUE(s) << name << ": " << (s ? "" : localized(s.error()));
      if (s) out[name] = *s;
    }
    return out;
  }
  bool proxy_is_ours() const {
    auto r = reported();
    return r["Wi-Fi"].web && r["Wi-Fi"].web->host == "127.0.0.1" && r["Wi-Fi"].web->port == port_;
  }

 private:
  test_support::TempHome home_;
  std::uint16_t port_;
  fs::path engine_ = kEngine;
  std::vector<std::string> extra_env_;
  std::vector<pid_t> engines_;
};

// The real executable under the headless switch.
class App {
 public:
  explicit App(Home& home) : home_(home) {
    std::error_code ec;
    fs::remove(home.trace(), ec);
    platform::ProcessSpec spec;
    spec.program = kApp;
    spec.env = home.env();
    auto c = platform::Child::spawn(spec, true);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) child_ = std::move(*c);
  }
  ~App() {
    if (child_.pid() > 0 && !child_.exited()) child_.kill_group();
  }
  std::string trace() const { return test_support::read_file(home_.trace()); }
  bool traced(const std::string& line) const { return trace().find(line) != std::string::npos; }
  bool ready() {
    return eventually([&] { return traced("ready\n") || child_.try_wait(); }) && traced("ready\n");
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(child_.stdin_fd(), l.data(), l.size());
  }
  // Sends an IPC command and waits for its reply line.
  std::string ipc(const std::string& command) {
    send("ipc " + command);
    const std::string prefix = "ipc-reply " + command + " ";
    std::string reply;
    eventually([&] {
      const std::string t = trace();
      const auto at = t.rfind(prefix);
      if (at == std::string::npos) return false;
      reply = t.substr(at + prefix.size(), t.find('\n', at) - at - prefix.size());
      return true;
    });
    return reply;
  }
  // Starts the engine and points the system proxy at it.
  bool take_over() {
    const std::string r = ipc("sysproxy_toggle");
    EXPECT_EQ(r, "ok null");
    home_.remember_engine();
    return r == "ok null";
  }
  // Waits for the end of the process: its exit status, or -1 when it was killed.
  int wait_exit() {
    eventually([&] { return child_.try_wait(); });
    return child_.exited() ? child_.exit_code() : -1;
  }
  platform::Child& child() { return child_; }

 private:
  Home& home_;
  platform::Child child_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_tool_paths(platform::ToolPaths::in_directory(kBuild / "standins/macos")); }
  void TearDown() override {
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    ::unsetenv("VELMORAN_STANDIN_STATE_DIR");
  }
};

}  // namespace velmoran::app::lifecycle::process_tests
