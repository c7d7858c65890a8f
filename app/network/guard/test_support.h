#pragma once
// The fixture of the network guard's tests: a private directory for the data and the macOS
// stand-ins (networksetup, scutil, route), the tool-path table pointed at the build's stand-ins,
// English messages, a system-proxy controller, the engines' replies for a loopback server that
// answers as the engine's mixed port, as its controller and as the probe endpoints, and the guard's
// context over the real state services with a host whose answers the tests set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/network/guard/host.h"
#include "app/network/guard/probes.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/process/identity.h"
#include "app/platform/tools/tool_paths.h"
#include "app/state/recording_events.h"
#include "core/notices/notice_store.h"
#include "core/store/store_schema.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::guard::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The tests' loopback HTTP server and the engines' replies.
using HttpServer = standin::test::LoopbackHttpServer;
using standin::test::Answer;
using standin::test::HttpRequest;
namespace reply = standin::test::engine_reply;

// The engine's mixed port relaying a probe of a connectivity endpoint: the endpoint's empty 204,
// or the proxy's own 502 (no body) when the destination cannot be reached.
inline std::string relayed_probe(bool reachable) { return reachable ? reply::generate_204() : reply::raw(502, {}, ""); }

// The application as the guard sees it: the real state services (a store document that is never
// saved, the phase, the configuration change, recorded events, a notice center, the engine
// restart's slot) and a host whose engine and TUN answers are members the test sets.
class FakeHost final : public GuardHost {
 public:
  FakeHost(platform::Clock& clock, fs::path data, sysproxy::SysproxyController& controller)
      : store(unsaved_store(data / "store.json")),
        context{clock,        data,       store, changes, phase, events, notifications::Publisher(&center),
                restart_slot, controller, *this} {}

  // As the supervisor's snapshot: the endpoint names the engine process, here the one `pid` names
  // now (the test's own process, which holds the loopback server), unless the test set another owner.
  EngineView engine() const override {
    std::lock_guard lock(mu);
    EngineView view{status, pid, endpoint};
    if (view.endpoint && !view.endpoint->owner && pid)
      view.endpoint->owner = platform::process_identity(static_cast<pid_t>(*pid));
    return view;
  }
  fs::path engine_executable() const override { return executable; }
  bool stop_engine() override {
    ++stops;
    return stop_verified;
  }
  [[nodiscard]] Result<> start_engine_and_wait() override {
    ++starts;
    return start_result;
  }
  bool signal_core_graceful_restart() override {
    ++graceful_restarts;
    return graceful_restart_ok;
  }
  // Sets the stored TUN setting as the real switch does; a switch outside a marked change is counted.
  [[nodiscard]] Result<> switch_tun(bool enable) override {
    if (!changes.changing()) ++unmarked_switches;
    {
      std::lock_guard lock(mu);
      switches.push_back(enable);
    }
    if (!switch_result) return switch_result;
    edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = enable; });
    return {};
  }
  void report_tun_switch_result(const std::string& source, const std::string& code, const Result<>& result) override {
    notifications::Publisher(&center).publish_result(
        source, code, result ? std::nullopt : std::optional<std::string>(localized(result.error())));
  }
  void decision_log(const std::string& line) override {
    std::lock_guard lock(mu);
    decisions.push_back(line);
  }

  static core::Store unsaved_store(fs::path path) {
    core::Store s;
    s.path = std::move(path);
    s.schema = core::default_store_schema();
    return s;
  }

  // The stored document, changed in memory (never saved).
  void edit_store(const std::function<void(core::StoreSchema&)>& edit) {
    store.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { edit(s.schema); }); });
  }
  core::StoreSchema stored() const { return store.snapshot()->schema; }
  void set_exiting(bool on) { phase.set_exit_phase(on ? state::ExitPhase::Preparing : state::ExitPhase::Running); }
  std::vector<std::pair<std::string, std::string>> events_named(const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events.emitted())
      if (e.first == name) out.push_back(e);
    return out;
  }
  int menu_refreshes() const { return events.status_menu_refreshes(); }
  std::vector<core::notices::Notice> notice_history() {
    std::lock_guard lock(center.mu);
    return core::notices::build_notice_snapshot(center).history;
  }

  state::StoreService store;
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};
  state::RecordingEvents events;
  core::notices::Notifications center;
  state::OperationSlot restart_slot;

  mutable std::mutex mu;
  engine::CoreStatus status = engine::CoreStatus::running();
  std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(::getpid());
  std::optional<bridge::ControllerEndpoint> endpoint;
  std::atomic<int> stops{0}, starts{0}, graceful_restarts{0}, unmarked_switches{0};
  std::vector<bool> switches;
  Result<> switch_result;
  fs::path executable = "/nonexistent/mihomo";
  bool graceful_restart_ok = true;
  std::vector<std::string> decisions;
  bool stop_verified = true;
  Result<> start_result;

  // What the guard is handed; last, over everything above.
  GuardContext context;
};

class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : dir_(make_dir()),
        controller_(std::make_unique<sysproxy::SysproxyController>(dir_ / "data" / "sysproxy-journal.json")) {
    fs::create_directory(dir_ / "data");
  }
  static fs::path make_dir() {
    char tmpl[] = "/tmp/velmoran-guard-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  void SetUp() override {
    setenv("VELMORAN_STANDIN_STATE_DIR", dir_.c_str(), 1);
    set_message_language("en");
    platform::set_tool_paths(platform::ToolPaths::in_directory(fs::path(VELMORAN_BINARY_DIR) / "standins/macos"));
  }
  void TearDown() override {
    // An observation worker left running reads the stand-ins of this directory.
    for (int i = 0; i < 1000 && observation_running(); ++i) std::this_thread::sleep_for(10ms);
    set_probe_targets(default_probe_targets());
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    unsetenv("VELMORAN_STANDIN_STATE_DIR");
    set_message_language("zh");
    fs::remove_all(dir_);
  }
  fs::path data() const { return dir_ / "data"; }
  void write_state(const std::string& tool, const json& state) {
    std::ofstream(dir_ / (tool + ".state.json")) << state.dump();
  }
  void control(const std::string& tool, const json& c) {
    const fs::path next = dir_ / (tool + ".control.json.next");
    std::ofstream(next) << c.dump();
    fs::rename(next, dir_ / (tool + ".control.json"));
  }
  void no_control(const std::string& tool) { fs::remove(dir_ / (tool + ".control.json")); }
  void services(json list) { write_state("networksetup", json{{"services", list}}); }
  json live(const std::string& name) {
    const json state = json::parse(slurp(dir_ / "networksetup.state.json"));
    for (const auto& s : state["services"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  static json endpoint(const std::string& server, int port, bool enabled = true) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
  }
  static json service(const std::string& name, const std::string& device, json extra = json::object()) {
    json s = {{"name", name}, {"enabled", true}, {"hardware_port", name}, {"device", device}};
    s.update(extra);
    return s;
  }

  fs::path dir_;
  std::unique_ptr<sysproxy::SysproxyController> controller_;
};

}  // namespace velmoran::app::guard::testing
