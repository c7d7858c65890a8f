// test-label: engine
// The engine switch command end to end: the application set up over a data directory whose
// `binaries` hold the stand-in engine under both names, driven through its command table. A switch
// of the running engine restarts it as the other engine and stores it; the refusals touch nothing;
// a new engine that fails to start rolls the store and the engine back; a switch while the engine
// is stopped only stores the choice.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/data/test_home.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/manager.h"
#include "app/engine/running_config.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/platform/net/loopback.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/setup.h"
#include "app/standin_app_test_support.h"
#include "app/wiring.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"
#include "standins/engine/test_harness.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

const fs::path kStandin = fs::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine";

// A profile both engines run: one Shadowsocks node in a selector, everything direct.
std::string profile_text(std::uint16_t port) {
  return "mixed-port: " + std::to_string(port) +
         "\nmode: rule\nproxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
         "password: p}\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [n1]}\nrules:\n  - MATCH,DIRECT\n";
}

void install_copy(const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(kStandin, target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

class EngineSwitch : public ::testing::Test {
 protected:
  EngineSwitch() {
    port_ = standin::test::free_port();
    write_file(data() / "store.json",
               *core::serialize_store_pretty(test_support::one_profile_store(port_, profile_text(port_))), 0600);
    ::chmod(data().c_str(), 0700);
    install_copy(data() / "binaries" / "mihomo");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
  }
  ~EngineSwitch() override {
    // Nothing outlives the test: the engine is stopped through the application.
    if (app_state_lookup(shell_)) (void)call("core_stop");
    set_message_language("zh");
  }

  fs::path data() const { return home_.data_dir(); }
  // The application over the test's data directory, without its background work, in English.
  bool start_app() {
    SetupOptions o;
    o.data_dir = data();
    o.wiring = &wiring_;
    o.start_background = false;
    if (!setup_app(shell_, o)) return false;
    set_message_language("en");
    return true;
  }
  // The reply of one command: its JSON value, or "ERR " and the error text.
  std::string call(const std::string& command, const json& args = json::object()) {
    auto f = shell_.invoke("main", command, args.dump());
    if (f.wait_for(300s) != std::future_status::ready) return "TIMEOUT";
    auto r = f.get();
    if (r.ok) return r.json;
    const json e = json::parse(r.json);
    return "ERR " + (e.is_string() ? e.get<std::string>() : e.dump());
  }
  core::StoreSchema stored() { return core::open_store(data())->schema; }
  std::shared_ptr<engine::CoreManager> manager() { return app_state_lookup(shell_)->current_core_manager(); }
  std::string running_binary() {
    auto m = manager();
    return engine::core_run_state(*m) ? m->binary_path.filename().string() : "";
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // The decision log's texts, without their times.
  std::vector<std::string> decisions() {
    std::vector<std::string> out;
    std::istringstream in(read_file(data() / "runtime" / "core-decision.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  bool has_decision(const std::string& text) {
    const auto d = decisions();
    return std::find(d.begin(), d.end(), text) != d.end();
  }

  test_support::TempHome home_;
  platform::HeadlessShell shell_;
  // The composition root and the command table over it, as the entry builds them.
  Wiring wiring_{shell_, platform::system_clock()};
  ipc::CommandTable table_{wiring_.command_families()};
  std::uint16_t port_ = 0;
};

TEST_F(EngineSwitch, SwitchesTheRunningEngineRefusesAndRollsBack) {
  ASSERT_TRUE(start_app());
  ASSERT_EQ(call("core_start"), "null");
  ASSERT_EQ(running_binary(), "mihomo");
  const pid_t first = *engine::core_run_state(*manager());

  // Refusals: an engine name of another spelling, and an engine that is not installed.
  EXPECT_EQ(call("set_engine", {{"engine", "sing-box"}}), "ERR unknown engine: sing-box");
  EXPECT_EQ(call("set_engine", {{"engine", "singbox"}}),
            "ERR Core sing-box is not installed; download it in Settings first");
  set_message_language("zh");
  EXPECT_EQ(call("set_engine", {{"engine", "singbox"}}), "ERR 内核 sing-box 未安装，请先在设置页下载");
  set_message_language("en");
  EXPECT_EQ(*engine::core_run_state(*manager()), first);
  EXPECT_TRUE(events("engine://changed").empty());

  // A sing-box that refuses every configuration: the switch fails, mihomo runs again from the
  // stored profile, and the store still names mihomo.
  const fs::path refusing = home_.root() / "refusing" / "sing-box";
  install_copy(refusing);
  write_file(data() / "binaries" / "sing-box",
             "#!/bin/sh\nSTANDIN_REFUSE_CONFIG=1 exec '" + refusing.string() + "' \"$@\"\n", 0755);
  const std::string failed = call("set_engine", {{"engine", "singbox"}});
  EXPECT_TRUE(failed.starts_with("ERR Switch failed; restored previous state: ")) << failed;
  EXPECT_EQ(running_binary(), "mihomo");
  EXPECT_NE(*engine::core_run_state(*manager()), first);
  EXPECT_EQ(stored().engine.engine, core::EngineKind::Mihomo);
  EXPECT_TRUE(events("engine://changed").empty());
  EXPECT_TRUE(has_decision("config change: Restart"));
  EXPECT_FALSE(app_state_lookup(shell_)->changes->changing());

  // The real sing-box: the running engine is replaced and the choice stored.
  install_copy(data() / "binaries" / "sing-box");
  ASSERT_EQ(call("set_engine", {{"engine", "singbox"}}), "null");
  EXPECT_EQ(running_binary(), "sing-box");
  EXPECT_EQ(stored().engine.engine, core::EngineKind::Singbox);
  EXPECT_EQ(events("engine://changed"), std::vector<std::string>{R"("singbox")"});
  EXPECT_TRUE(has_decision("set_engine: -> singbox status=Running"));

  // While the engine is stopped, the switch only stores the new engine.
  ASSERT_EQ(call("core_stop"), "null");
  ASSERT_EQ(call("set_engine", {{"engine", "mihomo"}}), "null");
  EXPECT_EQ(stored().engine.engine, core::EngineKind::Mihomo);
  EXPECT_EQ(engine::core_manager_status(*manager()).state, engine::CoreStatus::State::Stopped);
  EXPECT_EQ(decisions().back(), "set_engine: -> mihomo status=Stopped");
  EXPECT_TRUE(has_decision("config change: PersistOnly"));
}

// A change made while the engine waits for its automatic restart (killed, shown Crashed, so the
// change is only stored) is what the restart runs: the restart starts from the store, not from the
// configuration the killed engine ran.
TEST_F(EngineSwitch, AChangeStoredWhileTheEngineWaitsForItsRestartIsWhatTheRestartRuns) {
  const std::uint16_t other_port = standin::test::free_port();
  {
    auto store = stored();
    core::Profile q = store.profiles.front();
    q.id = "q";
    q.name = "q";
    std::string content = profile_text(port_);
    for (auto at = content.find("n1"); at != std::string::npos; at = content.find("n1", at))
      content.replace(at, 2, "q1");
    q.content = content;
    store.profiles.push_back(q);
    write_file(data() / "store.json", *core::serialize_store_pretty(store), 0600);
  }
  install_copy(data() / "binaries" / "sing-box");
  ASSERT_TRUE(start_app());
  auto running = [&] {
    auto m = manager();
    return engine::core_manager_status(*m).state == engine::CoreStatus::State::Running && engine::core_run_state(*m);
  };
  auto engine_proxies = [&] {
    auto endpoint = engine::controller_endpoint_snapshot(manager());
    if (!endpoint) return json();
    auto r = bridge::controller_get_json(*endpoint, "/proxies");
    return r ? *r : json();
  };
  struct Case {
    const char* command;
    json args;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"set_active_profile",
       {{"id", "q"}},
       [&] {
         EXPECT_EQ(engine::running_config(*manager())->profile_id, "q");
         EXPECT_TRUE(engine_proxies()["proxies"].contains("q1"));
       }},
      {"set_mixed_port",
       {{"port", other_port}},
       [&] {
         EXPECT_EQ(engine::running_config(*manager())->mixed_port, other_port);
         EXPECT_TRUE(platform::net::connect_loopback_within(other_port, 2s).has_value());
       }},
      {"set_engine",
       {{"engine", "singbox"}},
       [&] {
         EXPECT_EQ(running_binary(), "sing-box");
         EXPECT_EQ(engine::running_config(*manager())->engine, core::EngineKind::Singbox);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(call("core_start"), "null");
    ASSERT_TRUE(running());
    const pid_t killed = *engine::core_run_state(*manager());
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(standin::test::wait_until(
        [&] { return engine::core_manager_status(*manager()).state == engine::CoreStatus::State::Crashed; }, 60s));
    // The change lands while the restart waits out its pause.
    ASSERT_EQ(call(c.command, c.args), "null");
    ASSERT_TRUE(
        standin::test::wait_until([&] { return running() && *engine::core_run_state(*manager()) != killed; }, 120s))
        << engine::core_manager_status(*manager()).debug_text();
    c.check();
    // The next case begins a chain of restarts of its own.
    ASSERT_EQ(call("core_stop"), "null");
  }
  const auto store = stored();
  EXPECT_EQ(store.active_profile, "q");
  EXPECT_EQ(store.engine.mixed_port, other_port);
  EXPECT_EQ(store.engine.engine, core::EngineKind::Singbox);
}

// "Installed" is what a start runs: with mihomo only named by VELMORAN_MIHOMO_BIN the settings, the
// executable report and the switch all see it, and the start runs that file; a sing-box in
// `binaries` that does not answer its version probe is not installed anywhere.
TEST_F(EngineSwitch, InstalledIsTheExecutableTheStartRuns) {
  fs::remove(data() / "binaries" / "mihomo");
  const fs::path override_path = home_.root() / "elsewhere" / "mihomo";
  install_copy(override_path);
  write_file(data() / "binaries" / "sing-box", "#!/bin/sh\nexit 1\n", 0755);
  ::setenv("VELMORAN_MIHOMO_BIN", override_path.c_str(), 1);
  ASSERT_TRUE(start_app());

  EXPECT_EQ(json::parse(call("get_engine_config"))["core_installed"], true);
  const json info = json::parse(call("core_binary_info_for", {{"engine", "mihomo"}}));
  EXPECT_EQ(info["path"], override_path.string());
  EXPECT_EQ(info["source"], "builtin");
  EXPECT_NE(info["version"], "");
  EXPECT_EQ(call("set_engine", {{"engine", "mihomo"}}), "null");
  EXPECT_EQ(call("core_start"), "null");
  EXPECT_EQ(manager()->binary_path, override_path);

  EXPECT_EQ(call("core_binary_info_for", {{"engine", "singbox"}}), R"({"path":"","source":"missing","version":""})");
  EXPECT_EQ(call("set_engine", {{"engine", "singbox"}}),
            "ERR Core sing-box is not installed; download it in Settings first");
  EXPECT_EQ(running_binary(), "mihomo");
  ::unsetenv("VELMORAN_MIHOMO_BIN");
}

}  // namespace
}  // namespace velmoran::app
