#pragma once
// Test support for the controller link: a mediator whose answers the test sets, the application's
// state services over a store of the test, events that are recorded, a supervisor cell that the
// test moves through its states, and the stand-in engine. Included by tests only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/bridge/test_support.h"
#include "app/engine/link/link.h"
#include "app/engine/test_staging.h"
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

class RecordingEmitter final : public state::Events {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    threads_.push_back(std::this_thread::get_id());
  }
  void publish(core::notices::Notice notice) override {
    std::lock_guard lock(mu_);
    published_.push_back(std::move(notice));
  }
  void refresh_status_menu() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_refresh_;
    }
    if (hook) hook();
  }
  // Told of every rebuild of the status menu.
  void on_status_menu_refresh(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_refresh_ = std::move(hook);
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
  std::vector<core::notices::Notice> published_;
  std::function<void()> on_refresh_;
};

// Answers as the test sets it; counts what the link asked for.
class FakeMediator final : public LinkMediator {
 public:
  std::shared_ptr<engine::CoreManager> manager = engine::core_manager_new({}, {});
  core::traffic_stats::TrafficStatsStore* stats = nullptr;

  mutable std::mutex mu;  // guards what follows
  std::function<Result<>()> start_core = [] { return Result<>(fail(core::Message::verbatim("no start in tests"))); };
  bool proxy_on = false;
  Result<> restore_result;
  Result<> enable_result;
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

  std::shared_ptr<engine::CoreManager> core_manager() const override { return manager; }
  [[nodiscard]] Result<> start_core_unless_preparing_to_exit() override {
    record("start_core");
    return start_core();
  }
  bool system_proxy_enabled() const override {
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
  void spawn_proxy_groups_refresh(bool forced) override { record(forced ? "groups_refresh forced" : "groups_refresh"); }
  void show_tray_speed(const std::string& title) override {
    std::lock_guard lock(mu);
    titles.push_back(title);
  }
  core::traffic_stats::TrafficStatsStore* traffic_stats() const override { return stats; }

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
    engine::test::stage_engine(*manager, status, pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt,
                               endpoint ? std::optional<std::uint16_t>(endpoint->port) : std::nullopt,
                               endpoint ? std::optional<std::string>(endpoint->secret) : std::nullopt, identity);
    engine::notify_core_status(manager, status);
  }
};

// The parts' own state, for the tests of this folder and the harness below.
struct StreamsPeer {
  static bridge::Streams& streams(LinkStreams& s) { return s.streams_; }
  static bridge::LogCache& log_cache(LinkStreams& s) { return s.log_cache_; }
  static std::atomic<bool>& tray_watchdog_started(LinkStreams& s) { return s.tray_watchdog_started_; }
  static std::atomic<bool>& page_watchdog_started(LinkStreams& s) { return s.page_watchdog_started_; }
};
struct DelaysPeer {
  static std::counting_semaphore<10>& probe_permits(DelayTests& d) { return d.probe_permits_; }
  // The node limit of the open task; none without one.
  static std::optional<std::size_t> node_limit(DelayTests& d) {
    std::lock_guard lock(d.task_mu_);
    return d.task_ ? std::optional(d.task_->node_limit) : std::nullopt;
  }
};

// A link over a fake application and the application's state services (a store saved in a
// temporary folder), with a notice center and a recording emitter. A rebuild of the status menu is
// logged among the mediator's calls, as "refresh_tray_menu".
struct LinkHarness {
  explicit LinkHarness(platform::Clock& clock = platform::system_clock())
      : link(LinkContext{store, changes, phase, events, clock, &notices, dir.path(), app}) {
    events.on_status_menu_refresh([this] { app.record("refresh_tray_menu"); });
    // No daily log files unless a test asks for them: their reader would be one more stream.
    edit([](core::StoreSchema& s) { s.logs.save_enabled = false; });
    engine::set_core_status_callback(app.manager,
                                     [this](const engine::CoreStatus& s) { link.fanout().core_status_handler(s); });
  }
  ~LinkHarness() { engine::set_core_status_callback(app.manager, nullptr); }

  core::fs::testing::TempDir dir;
  RecordingEmitter events;
  FakeMediator app;
  core::notices::Notifications notices;
  state::StoreService store{core::Store{dir.path() / "store.json", {}, {}, {}}};
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};
  ControllerLink link;

  // Changes the stored document in memory (nothing is saved).
  void edit(const std::function<void(core::StoreSchema&)>& change) {
    store.write([&](state::StoreWriter& w) { w.replace([&](core::Store& doc) { change(doc.schema); }); });
  }
  void set_singbox(bool singbox) {
    edit([&](core::StoreSchema& s) {
      s.engine.engine = singbox ? core::EngineKind::Singbox : core::EngineKind::Mihomo;
    });
  }
  // The active profile, replaced by one with this id and text.
  void set_active_profile(const std::string& id, const std::string& content) {
    edit([&](core::StoreSchema& s) {
      core::Profile p;
      p.id = id;
      p.content = content;
      s.profiles = {p};
      s.active_profile = id;
    });
  }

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
    engine::test::stage_engine(*app.manager, {engine::CoreStatus::State::Running, ""}, ::getpid(),
                               bridge::test::free_port(), "s");
  }

  // The streams' hub and registry, log cache and watchdog marks.
  bridge::Streams& streams() { return StreamsPeer::streams(link.streams()); }
  std::atomic<bool>& tray_watchdog_started() { return StreamsPeer::tray_watchdog_started(link.streams()); }
  std::atomic<bool>& page_watchdog_started() { return StreamsPeer::page_watchdog_started(link.streams()); }
  // A record of the "logs-cache" stream of `generation`, admitted into the cache as the stream does.
  void admit_log(std::uint64_t generation, const nlohmann::json& record) {
    auto& cache = StreamsPeer::log_cache(link.streams());
    std::lock_guard lock(cache.mu);
    (void)bridge::admit_log_entry(cache, generation, record);
  }
  void subscribe(std::initializer_list<const char*> topics) {
    auto& hub = streams().hub;
    std::lock_guard lock(hub.mu);
    for (const char* t : topics) hub.topics[t].insert("ui:1");
  }
  std::shared_ptr<bridge::StreamHandle> handle(std::string_view name) {
    auto& registry = streams().registry;
    std::lock_guard lock(registry.mu);
    const auto it = registry.handles.find(std::string(name));
    return it == registry.handles.end() ? nullptr : it->second;
  }
};

}  // namespace velmoran::app::link::test
