#pragma once
// The fixture of the guard tests over the real wiring: a data directory whose store runs one
// profile on a free mixed port with the stand-in as its engine, the probe targets answered by a
// loopback server, the headless shell dispatching to the command table, and the application set up
// over all of it with the test's clock. Nothing outlives a test: the engine is stopped through the
// application.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/data/test_home.h"
#include "app/engine/manager.h"
#include "app/engine/test_support.h"
#include "app/engine/tun_health.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/test_support.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/setup.h"
#include "app/standin_app_test_support.h"
#include "app/wiring.h"
#include "core/notices/notice_store.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"

namespace velmoran::app::test_support {

class GuardedApp : public ::testing::Test {
 protected:
  // The store's one profile, given its mixed port.
  explicit GuardedApp(const std::function<std::string(std::uint16_t)>& profile_text) {
    std::filesystem::create_directories(standins());
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    const std::string base = "http://127.0.0.1:" + std::to_string(probes_.port);
    guard::set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    engine::set_tun_probe_urls({base + "/tun1/", base + "/tun2/"});
    const std::uint16_t port = standin::test::free_port();
    write_file(data() / "store.json", *core::serialize_store_pretty(one_profile_store(port, profile_text(port))), 0600);
    ::chmod(data().c_str(), 0700);
    engine::test::install_engine_copy(data() / "binaries");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
  }
  ~GuardedApp() override {
    if (app_state_lookup(shell_)) (void)call("core_stop");
    guard::set_probe_targets(guard::default_probe_targets());
    engine::set_tun_probe_urls(engine::default_tun_probe_urls());
    set_message_language("zh");
  }

  // The application set up over the data directory, nothing started in the background.
  bool set_up_app() {
    SetupOptions o;
    o.clock = &clock_;
    o.data_dir = data();
    o.wiring = &wiring_;
    o.start_background = false;
    return setup_app(shell_, o).has_value();
  }

  std::filesystem::path data() const { return home_.data_dir(); }
  std::filesystem::path standins() const { return home_.root() / "standin-state"; }
  std::string call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto f = shell_.invoke("main", command, args.dump());
    if (f.wait_for(std::chrono::seconds(300)) != std::future_status::ready) return "TIMEOUT";
    auto r = f.get();
    return r.ok ? r.json : "ERR " + r.json;
  }
  AppState& state() { return *app_state_lookup(shell_); }
  pid_t engine_pid() { return engine::core_run_state(*state().current_core_manager()).value_or(0); }
  int notices(const std::string& code) {
    int n = 0;
    for (const auto& notice : shell_.state<core::notices::Notifications>()->notices) n += notice.code == code;
    return n;
  }

  TempHome home_;
  engine::test::ScopedEnv state_env_{"VELMORAN_STANDIN_STATE_DIR", standins().string()};
  // The probe endpoints, reached directly: the network answers.
  guard::testing::HttpServer probes_{
      [](const guard::testing::HttpRequest&) { return guard::testing::reply::generate_204(); }};
  platform::HeadlessShell shell_;
  // Never destroyed: the supervisor's threads of the process-wide group may still be ending on it
  // when the test is over.
  engine::test::TickingClock& clock_ = *new engine::test::TickingClock;
  Wiring wiring_{shell_, clock_};
  ipc::CommandTable table_{wiring_.command_families()};
};

}  // namespace velmoran::app::test_support
