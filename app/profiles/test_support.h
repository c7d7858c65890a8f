/*
 * Builds the surroundings in which the profile commands run under test. The harness opens a store
 * in a temporary directory, puts it with fakes for window, clock and application into a context,
 * and routes commands from the shell through the command table. Tests set the public fields of the
 * fakes to script what happens, send a command with call(), and then read counters, events,
 * notices and store files. Several members refer to others, so their declaration order matters.
 */
#pragma once
// The profiles subsystem over a store in a temporary data directory, with the real command
// family behind a headless shell, the stand-in transaction and a recording mediator.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>

#include "app/data/decision_log.h"
#include "app/data/test_home.h"
#include "app/ipc/command_table.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/state/change_test_support.h"
#include "app/profiles/commands.h"
#include "app/profiles/context.h"
#include "app/profiles/test_server.h"
#include "app/language/message_language.h"
#include "core/notices/notice_store.h"
#include "core/render/render.h"
#include "core/store/store_file.h"

namespace velmoran::app::profiles::test_support {

// A small Clash profile with one node, "a".
inline const std::string kClash = "proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: x, password: y}\n";

// Scripts never run in these tests: a new profile has no overrides.
class NoScripts final : public core::render::ScriptRunner {
 public:
  [[nodiscard]] std::expected<std::string, core::render::ScriptError> run(std::string_view, std::string_view,
                                                                          core::render::Deadline) const override {
    // Any attempt to run a script comes back as an error, so content that needs one can't pass
    // unnoticed as if it had run.
    return std::unexpected(core::render::ScriptError{});
  }
};

// The page's events go to the headless shell, where the tests read them; the status menu's
// rebuilds are counted.
class ShellEvents final : public state::Events {
 public:
  explicit ShellEvents(platform::HeadlessShell& shell) : shell_(shell) {}
  void emit(std::string_view event, const std::string& payload_json) override {
    (void)shell_.emit(std::string(event), payload_json);
  }
  // These notices are kept apart from those of the harness's notification center, which its
  // notices() returns.
  void publish(core::notices::Notice notice) override { notices.push_back(std::move(notice)); }
  void refresh_status_menu() override { ++status_menu_refreshes; }

  std::atomic<int> status_menu_refreshes{0};
  std::vector<core::notices::Notice> notices;

 private:
  platform::HeadlessShell& shell_;
};

class CountingWindow final : public window::Presenter {
 public:
  void present_main_window(std::optional<std::string>) override { ++presented; }
  std::atomic<int> presented{0};
};

// Plays the engine, system proxy and question dialog with plain fields. The counters go up on each
// attempt, also on one scripted to fail, so a test can tell a refused stop from one that was never
// tried.
class RecordingApp final : public Mediator {
 public:
  engine::CoreStatus engine_status() override {
    engine::CoreStatus status;
    status.state = state;
    return status;
  }
  bool stop_core() override {
    ++stops;
    // An unconfirmed stop leaves the state as it was, so the engine still looks as it did before
    // the call.
    if (!stop_confirmed) return false;
    state = engine::CoreStatus::State::Stopped;
    return true;
  }
  [[nodiscard]] Result<void> start_core() override {
    ++starts;
    if (!start_ok) return fail(core::Message::verbatim("start failed"));
    state = engine::CoreStatus::State::Running;
    return {};
  }
  std::optional<std::uint16_t> recorded_sysproxy_port() override { return sysproxy_port; }
  [[nodiscard]] Result<void> restore_network_proxy() override {
    ++cleanups;
    // A scripted failure keeps the recorded port; only a successful restore clears it.
    if (cleanup_error) return fail(core::Message::verbatim(*cleanup_error));
    sysproxy_port.reset();
    return {};
  }
  [[nodiscard]] std::expected<void, RuleSetRefreshFailure> refresh_rule_set(const std::string& id) override {
    if (rule_set_refresh) return rule_set_refresh(id);
    return std::unexpected(RuleSetRefreshFailure{false, core::Message::verbatim("no rule-set refresh in this test")});
  }
  std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                 const std::string& cancel) override {
    asks.push_back({title, message, confirm, cancel});
    // Runs after the question is recorded and before an answer is taken, so a test can change
    // state while the dialog is open, or add the answer only now.
    if (on_ask) on_ask();
    // Answers are used up in order, and an empty queue counts as no answer. A null entry in the
    // queue gives the same result for one question without ending the script.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }

  int stops = 0, starts = 0, cleanups = 0;
  engine::CoreStatus::State state = engine::CoreStatus::State::Stopped;
  bool stop_confirmed = true, start_ok = true;
  std::optional<std::uint16_t> sysproxy_port;
  std::optional<std::string> cleanup_error;
  std::vector<std::vector<std::string>> asks;
  std::deque<std::optional<std::string>> answers;
  std::function<void()> on_ask;
  std::function<std::expected<void, RuleSetRefreshFailure>(const std::string&)> rule_set_refresh;
};

// The rest of the application around a configuration change, as the profiles' tests see it.
class ChangeObserver final : public state::testing::ScriptedChangeEngine {
 public:
  ChangeObserver(RecordingApp& app, std::filesystem::path runtime, int& after_changes)
      : app_(app), runtime_(std::move(runtime)), after_changes_(after_changes) {
    endpoint = false;
    previous.reset();
  }
  // The cast goes by number, so the two enums must keep the same values for the same states.
  state::EngineRun engine_state() override { return static_cast<state::EngineRun>(app_.state); }
  void decision_log(const std::string& line) override { append_core_decision_log(runtime_, line); }
  void after_change(const state::ConfigChangeReport& report) override {
    // The base class handles the report first, then the counter shared with the harness goes up.
    ScriptedChangeEngine::after_change(report);
    ++after_changes_;
  }

 private:
  RecordingApp& app_;
  std::filesystem::path runtime_;
  int& after_changes_;
};

class ProfilesHarness {
 public:
  // Members are initialised in the order of their declaration, not of this list: the store opens
  // in a directory that exists by then, and the context is built once the store and the change
  // service it is given are there.
  ProfilesHarness()
      : store_(open()),
        changes_(store_, phase, &observer_),
        ctx(Context{store_,
                    workflow,
                    changes_,
                    dir.path() / "runtime",
                    status_table,
                    notifications::Publisher(&center),
                    surfaces,
                    window,
                    renderer,
                    clock,
                    app,
                    {}}),
        table_({profile_commands(slot_)}) {
    slot_.set(ctx);
    // Commands take the route from shell to table to handler, so tests go through argument and
    // reply JSON just as the page does.
    shell.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
    set_message_language("en");
  }
  // Sets a fixed language rather than the one found at the start, so a test that needs another has
  // to set it after the harness is gone.
  ~ProfilesHarness() { set_message_language("zh"); }

  // The reply of a command: its JSON value, or "ERR " and the error text.
  std::string call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto f = shell.invoke("main", command, args.dump());
    // The limit turns a command that hangs into the reply "TIMEOUT", so that the test can fail
    // with a text instead of waiting for ever.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "TIMEOUT";
    auto r = f.get();
    if (r.ok) return r.json;
    // Errors arrive as a JSON string; parsing takes off the quotes and escapes, so tests compare
    // the bare text.
    return "ERR " + nlohmann::json::parse(r.json).get<std::string>();
  }
  nlohmann::json call_json(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string r = call(command, args);
    // An error reply marks the test as failed but doesn't stop it; the caller goes on with a null
    // value.
    EXPECT_FALSE(r.starts_with("ERR ")) << command << ": " << r;
    return r.starts_with("ERR ") ? nlohmann::json() : nlohmann::json::parse(r);
  }

  // The current document.
  std::shared_ptr<const core::Store> store() { return store_.snapshot(); }
  state::StoreService& service() { return store_; }
  state::ConfigChangeService& changes() { return changes_; }
  std::filesystem::path store_file() const { return dir.path() / "store.json"; }
  // store.json and every snapshot, by name, with their bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      // The name test applies at every depth, and the key is the path relative to the data
      // directory. Comparing two of these maps shows whether a command added, removed or changed
      // any store file.
      if (e.is_regular_file() && e.path().filename().string().starts_with("store"))
        out[std::filesystem::relative(e.path(), dir.path()).string()] = app::test_support::read_file(e.path());
    }
    return out;
  }
  // The events emitted with this name, their payloads in order.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell.emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  std::vector<core::notices::Notice> notices() {
    // The copy is made under the center's own mutex, so notices published meanwhile from another
    // thread can't disturb it.
    std::lock_guard lock(center.mu);
    return {center.notices.begin(), center.notices.end()};
  }

  TempDir dir;
  state::WorkflowLock workflow;
  state::AppPhase phase;
  UpdateStatusTable status_table;
  core::notices::Notifications center;
  platform::HeadlessShell shell;
  // Holds a reference to the shell, which therefore has to be declared above it.
  ShellEvents surfaces{shell};
  CountingWindow window;
  NoScripts scripts;
  render::RenderService renderer{scripts};
  // Starts at a fixed Unix time, so expected due times can be written as plain numbers: a first
  // failure recorded at that time is due at 1700000900.
  platform::ManualClock clock{true, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  RecordingApp app;
  int after_changes = 0;
  ChangeObserver& observer() { return observer_; }

 private:
  core::Store open() {
    auto s = core::open_store(dir.path());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // Declared before the change service, which keeps its address, and after the app and the counter
  // that it refers to itself.
  ChangeObserver observer_{app, dir.path() / "runtime", after_changes};
  state::StoreService store_;
  state::ConfigChangeService changes_;

 public:
  // Stands between the private members because it needs the store and the change service above it.
  Context ctx;

 private:
  // Has to come before the table, whose commands are made from this slot; the context is put in
  // later, in the constructor's body.
  ipc::Slot<Context> slot_;
  ipc::CommandTable table_;
};

}  // namespace velmoran::app::profiles::test_support
