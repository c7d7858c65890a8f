#pragma once
// Test support for the controller link: a mediator whose answers the test sets, an emitter that
// records events, a supervisor cell that the test moves through its states, and the stand-in
// engine. Included by tests only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/bridge/test_support.h"
#include "app/engine/link/link.h"
#include "app/platform/log/log.h"
#include "app/platform/process/identity.h"
#include "core/fs/test_support.h"
#include "core/notices/notice_store.h"
#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::app::link::test {

using namespace std::chrono_literals;
using bridge::test::Role;
using bridge::test::StandinEngine;
using bridge::test::wait_until;
using State = engine::CoreStatus::State;

class RecordingEmitter final : public platform::EventEmitter {
 public:
  [[nodiscard]] std::expected<void, std::string> emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    threads_.push_back(std::this_thread::get_id());
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> emit_to(const std::string&, const std::string& event,
                                                         const std::string& payload) override {
    return emit(event, payload);
  }
  // The payloads of one event, in order.
  std::vector<std::string> of(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  std::size_t count(const std::string& event) { return of(event).size(); }
  // The threads that emitted one event, in order.
  std::vector<std::thread::id> threads_of(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<std::thread::id> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].first == event) out.push_back(threads_[i]);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::thread::id> threads_;
};

// Answers as the test sets it; counts what the link asked for.
class FakeMediator final : public LinkMediator {
 public:
  std::shared_ptr<engine::CoreManager> manager = engine::core_manager_new({}, {});
  std::atomic<std::uint64_t> revision{1};
  std::atomic<bool> changing{false}, exiting{false}, singbox{false}, save_logs{false}, tun{false};
  std::atomic<std::uint16_t> port{7897};
  std::mutex operation, apply;
  std::filesystem::path dir;
  core::traffic_stats::TrafficStatsStore* stats = nullptr;

  std::mutex mu;                                               // guards what follows
  std::optional<std::pair<std::string, std::string>> profile;  // id, content
  std::function<void()> on_read_profile;
  std::function<Result<>()> start_core = [] { return Result<>(fail(core::Message::verbatim("no start in tests"))); };
  bool proxy_on = false;
  Result<> restore_result;
  Result<> save_result, enable_result;
  std::atomic<bool> safe_mode{false};
  std::vector<std::string> calls;
  std::vector<std::string> titles;

  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::size_t called(const std::string& what) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
  }
  std::vector<std::string> speed_titles() {
    std::lock_guard lock(mu);
    return titles;
  }

  std::shared_ptr<engine::CoreManager> core_manager() override { return manager; }
  std::uint64_t config_revision() override { return revision.load(); }
  bool config_change_active() override { return changing.load(); }
  bool preparing_to_exit() override { return exiting.load(); }
  std::unique_lock<std::mutex> lock_config_change() override { return std::unique_lock(operation); }
  std::unique_lock<std::mutex> try_lock_config_change() override {
    return std::unique_lock(operation, std::try_to_lock);
  }
  std::unique_lock<std::mutex> lock_proxy_selection() override { return std::unique_lock(apply); }
  bool engine_is_singbox() override { return singbox.load(); }
  bool logs_save_enabled() override { return save_logs.load(); }
  std::uint16_t mixed_port() override { return port.load(); }
  bool tun_enabled() override { return tun.load(); }
  void read_active_profile(const std::function<void(std::string_view, std::string_view)>& read) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = on_read_profile;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (profile) read(profile->first, profile->second);
  }
  bool begin_safe_mode() override {
    bool clear = false;
    return safe_mode.compare_exchange_strong(clear, true);
  }
  void end_safe_mode() override { safe_mode = false; }
  [[nodiscard]] Result<> disable_overrides_and_save() override {
    record("disable_overrides");
    std::lock_guard lock(mu);
    return save_result;
  }
  [[nodiscard]] Result<> start_core_unless_preparing_to_exit() override {
    record("start_core");
    return start_core();
  }
  bool set_admin_prompt_allowed(bool allowed) override {
    record(allowed ? "admin_prompt_allowed" : "admin_prompt_withdrawn");
    return true;
  }
  bool system_proxy_enabled() override {
    std::lock_guard lock(mu);
    return proxy_on;
  }
  [[nodiscard]] Result<> restore_system_proxy() override {
    record("restore_system_proxy");
    std::lock_guard lock(mu);
    if (restore_result) proxy_on = false;
    return restore_result;
  }
  [[nodiscard]] Result<> enable_system_proxy(std::uint16_t p, bool takeover) override {
    record(fmt::format("enable_system_proxy {} {}", p, takeover));
    std::lock_guard lock(mu);
    return enable_result;
  }
  void emit_sysproxy_status() override { record("emit_sysproxy_status"); }
  void refresh_tray_menu() override { record("refresh_tray_menu"); }
  void spawn_proxy_groups_refresh(bool forced) override { record(forced ? "groups_refresh forced" : "groups_refresh"); }
  void show_tray_speed(const std::string& title) override {
    std::lock_guard lock(mu);
    titles.push_back(title);
  }
  core::traffic_stats::TrafficStatsStore* traffic_stats() override { return stats; }
  std::filesystem::path data_dir() override { return dir; }

  void record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }

  // The supervisor's side: stores the status (with the engine's pid and endpoint, or none) and
  // calls the installed callback as the supervisor does. The pid's identity is recorded as the
  // supervisor records it at start or adoption, or `identity` when the test gives one.
  void set_status(engine::CoreStatus status, std::optional<std::uint32_t> pid = std::nullopt,
                  std::optional<bridge::ControllerEndpoint> endpoint = std::nullopt,
                  std::optional<platform::ProcessIdentity> identity = std::nullopt) {
    {
      std::lock_guard lock(manager->status_mu);
      manager->cell.status = status;
      manager->cell.external_pid = pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt;
      if (!identity && pid) identity = platform::process_identity(static_cast<pid_t>(*pid));
      manager->cell.identity = identity;
      manager->cell.controller_port = endpoint ? std::optional<std::uint16_t>(endpoint->port) : std::nullopt;
      manager->cell.controller_secret = endpoint ? std::optional<std::string>(endpoint->secret) : std::nullopt;
    }
    engine::notify_core_status(manager, status);
  }
};

// A link over a fake application, with a notice center and a recording emitter.
struct LinkHarness {
  explicit LinkHarness(platform::Clock& clock = platform::system_clock())
      : state(nullptr, clock), link(ControllerLink::Context{state, events, clock, &notices, app}) {
    app.dir = dir.path();
    engine::set_core_status_callback(app.manager, [this](const engine::CoreStatus& s) { link.core_status_handler(s); });
  }
  ~LinkHarness() { engine::set_core_status_callback(app.manager, nullptr); }

  core::fs::testing::TempDir dir;
  RecordingEmitter events;
  FakeMediator app;
  core::notices::Notifications notices;
  LinkState state;
  ControllerLink link;

  // The notices as "kind code source", newest first.
  std::vector<std::string> notice_lines() {
    std::lock_guard lock(notices.mu);
    std::vector<std::string> out;
    for (const auto& n : notices.notices)
      out.push_back(fmt::format("{} {} {}{}", core::notices::json_name(n.kind), n.code, n.source,
                                n.resolved_at ? " resolved" : ""));
    return out;
  }
  // The engine runs, but its controller is gone: a feed's reader keeps failing to connect and its
  // handle falls silent.
  // The engine's process is this one (verified): its streams may open, and find nobody listening.
  void run_with_unreachable_controller() {
    std::lock_guard lock(app.manager->status_mu);
    app.manager->cell.status = {engine::CoreStatus::State::Running, ""};
    app.manager->cell.external_pid = ::getpid();
    app.manager->cell.identity = platform::process_identity(::getpid());
    app.manager->cell.controller_port = bridge::test::free_port();
    app.manager->cell.controller_secret = "s";
  }
  void subscribe(std::initializer_list<const char*> topics) {
    std::lock_guard lock(state.streams.hub.mu);
    for (const char* t : topics) state.streams.hub.topics[t].insert("ui:1");
  }
  std::shared_ptr<bridge::StreamHandle> handle(std::string_view name) {
    std::lock_guard lock(state.streams.registry.mu);
    const auto it = state.streams.registry.handles.find(std::string(name));
    return it == state.streams.registry.handles.end() ? nullptr : it->second;
  }
};

}  // namespace velmoran::app::link::test
