// test-label: guard
// The runtime health watchdog's TUN half over the real wiring: the application set up over a data
// directory whose engine is the stand-in, TUN switched on through the command table (its copy
// installed through the osascript stand-in's administrator script), the routing table read through
// the netstat stand-in, the tunnel probes answered by a loopback server, and the clock the test's.
// When another program takes the default route, the watchdog re-establishes TUN through the
// wiring's own switch: the engine captures again, both switches are counted and the change flag is
// down again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/engine/manager.h"
#include "app/engine/test_support.h"
#include "app/ipc/command_table.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/test_support.h"
#include "app/network/guard/watchdog.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/settings/language/message_language.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "core/notices/notice_store.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using engine::test::ScopedEnv;
using engine::test::TickingClock;

// One Shadowsocks node in a selector, everything direct.
std::string profile_text(std::uint16_t port) {
  return "mixed-port: " + std::to_string(port) +
         "\nmode: rule\nproxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
         "password: p}\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [n1]}\nrules:\n  - MATCH,DIRECT\n";
}

class WatchdogWiring : public ::testing::Test {
 protected:
  WatchdogWiring() {
    fs::create_directories(standins());
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    // The stand-in engine of the build is the pinned release executable: its TUN copy may be made.
    engine::set_release_table(engine::platform_release_table());
    const std::string base = "http://127.0.0.1:" + std::to_string(probes_.port);
    guard::set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    const std::uint16_t port = standin::test::free_port();
    auto schema = core::default_store_schema();
    schema.engine.mixed_port = port;
    core::Profile p;
    p.id = "p1";
    p.name = "p1";
    p.content = profile_text(port);
    schema.profiles.push_back(p);
    schema.active_profile = "p1";
    test_support::write_file(data() / "store.json", *core::serialize_store_pretty(schema), 0600);
    ::chmod(data().c_str(), 0700);
    engine::test::install_engine_copy(data() / "binaries");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
  }
  ~WatchdogWiring() override {
    // Nothing outlives the test: the engine is stopped through the application.
    if (app_state_lookup(shell_)) (void)call("core_stop");
    guard::set_probe_targets(guard::default_probe_targets());
    set_message_language("zh");
  }

  fs::path data() const { return home_.data_dir(); }
  fs::path standins() const { return home_.root() / "standin-state"; }
  std::string call(const std::string& command, const json& args = json::object()) {
    auto f = shell_.invoke("main", command, args.dump());
    if (f.wait_for(300s) != std::future_status::ready) return "TIMEOUT";
    auto r = f.get();
    return r.ok ? r.json : "ERR " + r.json;
  }
  AppState& state() { return *app_state_lookup(shell_); }
  pid_t engine_pid() { return engine::core_run_state(*state().current_core_manager()).value_or(0); }
  fs::path route_file(pid_t pid) { return standins() / ("engine-tun." + std::to_string(pid) + ".json"); }
  std::string decisions() { return test_support::read_file(data() / "runtime" / "core-decision.log"); }
  int notices(const std::string& code) {
    int n = 0;
    for (const auto& notice : shell_.state<core::notices::Notifications>()->notices) n += notice.code == code;
    return n;
  }

  test_support::TempHome home_;
  ScopedEnv state_env_{"VELMORAN_STANDIN_STATE_DIR", standins().string()};
  guard::testing::HttpServer probes_{[](const guard::testing::HttpRequest&) { return guard::testing::reply::generate_204(); }};
  platform::HeadlessShell shell_;
  // Never destroyed: the supervisor's threads of the process-wide group may still be ending on it
  // when the test is over.
  TickingClock& clock_ = *new TickingClock;
  Wiring wiring_{shell_, clock_};
  ipc::CommandTable table_{wiring_.command_families()};
};

TEST_F(WatchdogWiring, TakeoverDriftIsReEstablishedThroughTheWiringsSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
  SetupOptions o;
  o.clock = &clock_;
  o.data_dir = data();
  o.wiring = &wiring_;
  o.start_background = false;
  ASSERT_TRUE(setup_app(shell_, o));
  set_message_language("en");
  ASSERT_EQ(call("core_start"), "null");
  ASSERT_EQ(call("set_tun", {{"enable", true}}), "null");
  const pid_t first = engine_pid();
  ASSERT_TRUE(fs::exists(route_file(first))) << "the engine's TUN holds the default route";

  guard::HealthWatchdog watchdog(wiring_.guard_host());
  auto step = [&] {
    watchdog.cycle();
    clock_.jump(5s);
  };
  step();
  const auto revision = state().changes->revision();
  fs::remove(route_file(first));  // another program took the default route
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 0) << "one cycle of drift is not enough";
  EXPECT_EQ(state().changes->revision(), revision);
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 1);
  EXPECT_EQ(state().changes->revision(), revision + 2) << "the switch off and the switch on are both counted";
  EXPECT_FALSE(state().changes->changing());
  EXPECT_TRUE(core::open_store(data())->schema.engine.tun_enable);
  // The engine captures again: its routes are back, and the next cycle sees no drift.
  const pid_t now = engine_pid();
  ASSERT_NE(now, 0);
  EXPECT_TRUE(fs::exists(route_file(now)));
  EXPECT_NE(decisions().find("tun drift: re-established (attempt 1/3, pid=" + std::to_string(first) + ")"),
            std::string::npos)
      << decisions();
  EXPECT_EQ(notices("tun.reestablished"), 1);
  // After the 120 s hold the route check finds the TUN's route again: the episode is over.
  clock_.jump(120s);
  step();
  EXPECT_EQ(watchdog.reestablish_attempts(), 0);
  EXPECT_EQ(state().changes->revision(), revision + 2);
}

}  // namespace
}  // namespace velmoran::app
