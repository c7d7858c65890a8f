// test-label: sysproxy_crash
// Crash safety of the system proxy: a process enables it for a running stand-in engine and is killed
// (kill -9) at a random moment, the engine with it or not; the real application then starts again and
// must have put every service back to the user's own settings. Some kills land while the enable
// script runs: the script lives on in its own process group and goes on changing settings after its
// parent died. The application starts at once, while the script still runs, and must not race it:
// the script lock it hands to the script makes the new start wait until the script has ended.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::sysproxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Child;
using platform::ProcessSpec;

const fs::path kBuild = VELMORAN_BINARY_DIR;
const fs::path kApp = kBuild / "app/velmoran";
const fs::path kDriver = kBuild / "app/network/sysproxy/velmoran_sysproxy_crash_driver";
const fs::path kEngine = kBuild / "standins/engine/mihomo";

json endpoint(const std::string& server, int port, bool enabled) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

// The user's own settings: a company proxy with its own bypass list on Wi-Fi, a secure proxy left
// switched off on Ethernet, and a tunnel service that the takeover leaves alone.
json user_services() {
  return json::array({
      {{"name", "Wi-Fi"},
       {"enabled", true},
       {"hardware_port", "Wi-Fi"},
       {"device", "en0"},
       {"web", endpoint("proxy.corp.example", 3128, true)},
       {"secure", endpoint("proxy.corp.example", 3128, true)},
       {"bypass", {"*.corp.example", "10.0.0.0/8"}}},
      {{"name", "Ethernet"},
       {"enabled", true},
       {"hardware_port", "Ethernet"},
       {"device", "en5"},
       {"secure", endpoint("198.51.100.9", 8443, false)}},
      {{"name", "Office VPN"}, {"enabled", true}, {"hardware_port", "L2TP"}, {"device", "utun4"}},
  });
}

// A port that nothing listened on a moment ago (the machine is shared with other runs).
std::uint16_t free_port() {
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

bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

std::set<pid_t> children_of_this_process() {
  std::set<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

enum class Kill { Application, EngineThenApplication, Both };

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of a killed driver (its running script) become our children, so that a trial can
    // wait for them before the next process touches the settings.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    platform::set_tool_paths(platform::ToolPaths::in_directory(kBuild / "standins/macos"));
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    ::unsetenv("VELMORAN_STANDIN_STATE_DIR");
  }

  struct Trial {
    test_support::TempHome home;
    fs::path standins() const { return home.root() / "standins"; }
    std::vector<std::string> env() const {
      return {"HOME=" + home.root().string(), "PATH=/usr/bin:/bin",
              "VELMORAN_STANDIN_STATE_DIR=" + standins().string()};
    }
    ProcessSpec spec(const fs::path& program, std::vector<std::string> args, std::vector<std::string> extra = {}) {
      ProcessSpec s;
      s.program = program;
      s.args = std::move(args);
      s.env = env();
      s.env->insert(s.env->end(), extra.begin(), extra.end());
      return s;
    }
    // Whether the enable script has begun changing settings.
    bool script_started() const {
      std::ifstream in(standins() / "networksetup.calls");
      for (std::string line; std::getline(in, line);)
        if (line.find("\"-set") != std::string::npos) return true;
      return false;
    }
  };

  // What networksetup reports for every service now, as the application reads it.
  static std::map<std::string, ServiceSnapshot> reported() {
    std::map<std::string, ServiceSnapshot> out;
    for (const char* name : {"Wi-Fi", "Ethernet", "Office VPN"}) {
      auto s = read_service_snapshot(name);
      EXPECT_TRUE(s) << name << ": " << (s ? "" : localized(s.error()));
      if (s) out[name] = *s;
    }
    return out;
  }

  // Waits for every child that is none of ours: the scripts and tools a killed driver left running.
  static void reap_orphans(const std::set<pid_t>& ours) {
    for (;;) {
      bool any = false;
      for (pid_t pid : children_of_this_process()) {
        if (ours.contains(pid)) continue;
        any = true;
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
      if (!any) return;
    }
  }

  // One trial; the result says whether the kill came inside the enable, after its script had begun
  // changing settings.
  bool trial(Kill kind, std::mt19937& random, bool at_script_start) {
    Trial t;
    fs::create_directories(t.standins());
    std::ofstream(t.standins() / "networksetup.state.json") << json{{"services", user_services()}}.dump();
    // Every change takes a moment, as an administrator script does: a script left running by a
    // killed driver goes on while the application starts.
    std::ofstream(t.standins() / "networksetup.control.json")
        << json{{"hang_seconds", 0.1}, {"only_containing", "-set"}}.dump();
    ::setenv("VELMORAN_STANDIN_STATE_DIR", t.standins().c_str(), 1);
    const auto original = reported();
    std::filesystem::remove(t.standins() / "networksetup.calls");

    const std::uint16_t port = free_port();
    const fs::path engine_home = t.home.root() / "engine";
    fs::create_directories(engine_home);
    std::ofstream(engine_home / "config.yaml") << "mixed-port: " << port << "\n";
    auto engine = Child::spawn(
        t.spec(kEngine, {"-d", engine_home.string(), "-f", (engine_home / "config.yaml").string()}), false);
    EXPECT_TRUE(engine) << (engine ? "" : engine.error());
    if (!engine) return false;
    EXPECT_TRUE(eventually([&] { return listening(port); })) << "the engine never listened";

    auto driver = Child::spawn(t.spec(kDriver, {t.home.data_dir().string(), std::to_string(port)}), false);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error());
    if (!driver) return false;
    if (at_script_start) {
      EXPECT_TRUE(eventually([&] { return t.script_started() || driver->try_wait(); }));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    }
    const bool inside_enable = t.script_started() && !said_enabled(*driver);
    switch (kind) {
      case Kill::Application: driver->kill_group(); break;
      case Kill::EngineThenApplication:
        engine->kill_group();
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        driver->kill_group();
        break;
      case Kill::Both:
        ::kill(driver->pid(), SIGKILL);
        engine->kill_group();
        driver->kill_group();
        break;
    }
    EXPECT_NE(driver->signal(), 0) << "the driver ended before it was killed: " << driver->exit_code();
    if (fs::exists(t.home.data_dir() / "sysproxy-journal.json")) ++needed_restore_;
    // The killed driver's script, still running (its processes are our children now).
    for (pid_t pid : children_of_this_process())
      if (pid != engine->pid()) {
        ++left_running_;
        break;
      }

    // The real application starts again; its start-up puts the settings back.
    const fs::path trace = t.home.root() / "trace";
    auto app = Child::spawn(t.spec(kApp, {}, {"VELMORAN_HEADLESS_TRACE=" + trace.string()}), false);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    if (!app) return inside_enable;
    EXPECT_TRUE(eventually([&] { return test_support::read_file(trace).find("ready\n") != std::string::npos; }))
        << "the application never became ready";
    app->kill_group();
    engine->kill_group();
    reap_orphans({});

    EXPECT_EQ(reported(), original) << "kill kind " << static_cast<int>(kind) << ", during script " << inside_enable;
    EXPECT_FALSE(fs::exists(t.home.data_dir() / "sysproxy-journal.json"));
    return inside_enable;
  }

  // Whether the driver has written "enabled" (it got through the enable before the kill).
  static bool said_enabled(const Child& driver) {
    pollfd p{driver.stdout_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  int needed_restore_ = 0;
  int left_running_ = 0;

  void trials(Kill kind, int count) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int inside_enable = 0;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("trial " + std::to_string(i));
      inside_enable += trial(kind, random, i % 2 == 0) ? 1 : 0;
      if (HasFatalFailure()) return;
    }
    // Every other trial kills as soon as the script has begun: some of them land inside the enable
    // and leave the script running when the application starts, and some leave settings that only
    // the next start puts back.
    EXPECT_GT(inside_enable, 0);
    EXPECT_GT(left_running_, 0);
    EXPECT_GT(needed_restore_, 0);
  }
};

TEST_F(CrashSafety, KillingTheApplicationLeavesTheUsersSettingsBackAtTheNextStart) { trials(Kill::Application, 8); }

TEST_F(CrashSafety, KillingTheEngineAndThenTheApplicationLeavesTheUsersSettingsBack) {
  trials(Kill::EngineThenApplication, 8);
}

TEST_F(CrashSafety, KillingBothAtOnceLeavesTheUsersSettingsBack) { trials(Kill::Both, 8); }

}  // namespace
}  // namespace velmoran::app::sysproxy
