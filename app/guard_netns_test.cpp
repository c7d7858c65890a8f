// test-label: guard
// The network proxy guard over the real wiring, woken by the kernel: the application set up over a
// data directory whose engine is the stand-in, the system proxy on through the command table, the
// guard started by the rtnetlink watch, and an address added to the loopback interface of a private
// network namespace. With a healthy engine the guard leaves the engine alone and puts back the
// proxy another program switched off. The test runs itself again under `unshare -n`; where the
// system refuses a private network namespace it is skipped.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/engine/test_support.h"
#include "app/guard_app_test_support.h"
#include "app/network/guard/guard.h"
#include "app/network/guard/watch.h"
#include "app/network/wake_observer.h"
#include "app/platform/process/process.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "VELMORAN_TEST_IN_NETNS";

// Runs a program to its end; its exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  auto r = platform::run_process(spec, std::chrono::seconds(600), platform::system_clock());
  if (!r) return -1;
  if (!r->out.empty()) std::fputs(r->out.c_str(), stdout);
  if (!r->err.empty()) std::fputs(r->err.c_str(), stderr);
  return r->exit_code;
}

std::string program_path(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  return {};
}

class GuardInNamespace : public test_support::GuardedApp {
 protected:
  GuardInNamespace()
      : GuardedApp([](std::uint16_t port) {
          return "mixed-port: " + std::to_string(port) + "\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
        }) {}

  json services() {
    std::ifstream in(standins() / "networksetup.state.json");
    return json::parse(in, nullptr, false);
  }
  void write_services(const json& j) { std::ofstream(standins() / "networksetup.state.json") << j.dump(); }
};

TEST_F(GuardInNamespace, AnAddressChangeRepairsTheProxyAndLeavesAHealthyEngineRunning) {
  if (!std::getenv(kInsideVariable)) {
    // Outside: the same test again, alone, in a network namespace of its own.
    const std::string unshare = program_path("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare";
    if (run({unshare, "-n", "true"}) != 0) GTEST_SKIP() << "a private network namespace is refused here";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv(kInsideVariable, "1", 1);
    const int status =
        run({unshare, "-n", self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    ::unsetenv(kInsideVariable);
    EXPECT_EQ(status, 0) << "the run inside the namespace failed (its output is above)";
    return;
  }
  const std::string ip = program_path("ip");
  if (ip.empty()) GTEST_SKIP() << "no ip tool";
  ASSERT_EQ(run({ip, "link", "set", "lo", "up"}), 0);

  ASSERT_TRUE(set_up_app());
  set_message_language("en");
  ASSERT_EQ(call("core_start"), "null");
  ASSERT_TRUE(engine::test::wait_until(
      [&] {
        return engine::core_manager_status(*state().current_core_manager()).state == engine::CoreStatus::State::Running;
      },
      60s));
  ASSERT_NE(call("sysproxy_toggle").rfind("ERR", 0), 0u);
  json list = services();
  ASSERT_TRUE(list.is_object()) << "no networksetup state";
  ASSERT_EQ(list["services"][0]["socks"]["enabled"], true) << list.dump();
  const pid_t engine = engine_pid();

  // The kernel's notices start the guard, as at start-up.
  auto channel = std::make_shared<network::NetworkChangeChannel>();
  std::jthread watch([&](std::stop_token stop) {
    auto source = guard::make_netlink_change_source();
    guard::run_network_watch(wiring_.guard_context(), channel, *source, stop);
  });
  // The watch listens once a change of the loopback's addresses reaches it.
  const auto before = channel->change_count();
  int extra = 0;
  ASSERT_TRUE(engine::test::wait_until(
      [&] {
        run({ip, "addr", "add", "127.9.8." + std::to_string(++extra) + "/32", "dev", "lo"});
        return channel->change_count() != before;
      },
      30s));

  // Another program switches SOCKS off; then the network changes.
  list["services"][0]["socks"]["enabled"] = false;
  write_services(list);
  ASSERT_EQ(run({ip, "addr", "add", "127.9.9.10/32", "dev", "lo"}), 0);

  EXPECT_TRUE(engine::test::wait_until([&] { return services()["services"][0]["socks"]["enabled"] == true; }, 120s))
      << "the proxy switched off by another program was not put back";
  EXPECT_EQ(engine_pid(), engine) << "a healthy engine was restarted";
  EXPECT_EQ(notices("core.restarted"), 0);
  watch.request_stop();
}

}  // namespace
}  // namespace velmoran::app
