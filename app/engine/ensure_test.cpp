// test-label: engine
// Engine selection and the core commands over a host of the test: the swap to the installed
// executable, the not-installed and render refusals, the waits, and the commands' refusals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>

#include "app/engine/bridge/controller.h"
#include "app/engine/control.h"
#include "app/engine/descriptor.h"
#include "app/engine/mode.h"
#include "app/engine/switch.h"
#include "app/engine/test_support.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/state/config_change.h"
#include "core/store/store_schema.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;
using velmoran::core::StoreSchema;

namespace {

// Renders the active profile's content as it is, or fails as told.
struct FakeRenderer final : ConfigRenderer {
  std::optional<velmoran::core::render::RenderError> failure;
  std::vector<std::string> overrides_run;
  std::expected<velmoran::core::render::RenderedConfig, velmoran::core::render::RenderError> render(
      const StoreSchema& store, bool) override {
    if (failure) return std::unexpected(*failure);
    if (!store.active_profile) return std::unexpected(velmoran::core::render::RenderError::no_active_profile());
    for (const auto& p : store.profiles)
      if (p.id == *store.active_profile)
        return velmoran::core::render::RenderedConfig{p.content, p.id, {}, overrides_run};
    return std::unexpected(velmoran::core::render::RenderError::active_profile_missing(*store.active_profile));
  }
};

class Host final : public CoreCommandHost {
 public:
  explicit Host(EngineFixture& f)
      : state(f.data_dir() / "store.json"), f_(f), cell_(core_manager_new("", f.runtime(), f.env())) {}
  ~Host() override {
    if (auto m = cell_.current()) (void)stop_core(*m);
  }
  bool has_state() override { return true; }
  fs::path data_dir() override { return f_.data_dir(); }
  SupervisorCell& managers() override { return cell_; }
  velmoran::app::state::ConfigChangeService& changes() override { return state.changes; }
  StatusCallback status_callback() override {
    return [this](const CoreStatus& s) {
      std::lock_guard lock(seen_mu);
      seen.push_back(s.debug_text());
    };
  }
  std::optional<std::uint16_t> system_proxy_port() override { return std::nullopt; }
  Result<> suspend_system_proxy_for_tun() override { return {}; }
  void emit_sysproxy_status() override {}
  ConfigRenderer& renderer() override { return renderer_; }
  SupervisorEnv supervisor_env() override {
    SupervisorEnv env = f_.env();
    env.host = this;  // an automatic restart starts through this host, as in the application
    return env;
  }
  void refresh_status_menu() override {}
  velmoran::app::state::OperationSlot& restart_slot() override { return restart_; }
  velmoran::app::state::OperationSlot& download_slot() override { return download_; }
  void publish(velmoran::core::notices::Notice n) override {
    std::lock_guard lock(seen_mu);
    notices.push_back(n.code);
  }
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(seen_mu);
    events.push_back(std::string(event) + " " + payload);
  }

  TestState state;
  FakeRenderer renderer_;
  std::mutex seen_mu;
  std::vector<std::string> seen, notices, events;
  velmoran::app::state::OperationSlot restart_, download_;

 private:
  EngineFixture& f_;
  SupervisorCell cell_;
};

class Ensure : public ::testing::Test, public EngineFixture {
 protected:
  Ensure() {
    velmoran::app::set_message_language("en");
    host.state.edit([](StoreSchema& s) {
      s.engine.mixed_port = free_port();
      velmoran::core::Profile p;
      p.id = "p1";
      p.content = mihomo_config(s.engine.mixed_port);
      s.profiles.push_back(p);
      s.active_profile = "p1";
    });
  }
  ~Ensure() override { velmoran::app::set_message_language("zh"); }
  Host host{*this};
};

TEST_F(Ensure, SwapsToTheInstalledExecutableOnceAndStarts) {
  auto first = host.managers().current();
  {
    auto t = host.changes().lock();
    ASSERT_TRUE(ensure_core(host));
  }
  auto swapped = host.managers().current();
  EXPECT_NE(swapped, first);
  EXPECT_EQ(swapped->binary_path, engine);
  ASSERT_TRUE(wait_core_started(host));
  const fs::path log = runtime() / "core-decision.log";
  EXPECT_EQ(count_lines_with(log, "ensure: need=mihomo cur= cur_exists=false"), 1);
  EXPECT_EQ(count_lines_with(log, "ensure: swapped to " + engine.string()), 1);
  // The new manager reports through the application's callback.
  {
    std::lock_guard lock(host.seen_mu);
    EXPECT_EQ(host.seen.back(), "Running");
  }
  // A second ensure keeps the manager (and refuses to start a running engine twice).
  auto again = [&] {
    auto t = host.changes().lock();
    return ensure_core(host);
  }();
  ASSERT_FALSE(again);
  EXPECT_EQ(localized(again.error().message), "core is Running, stop it first");
  EXPECT_EQ(host.managers().current(), swapped);
  EXPECT_EQ(count_lines_with(log, "ensure: swapped to"), 1);
}

// An engine the environment named serves until one of its kind is installed; the next start runs
// the installed one.
TEST_F(Ensure, AnInstalledEngineTakesOverFromTheEnvironmentsAtTheNextStart) {
  fs::remove(engine);
  const fs::path named = install_engine_copy(home.root() / "elsewhere", "mihomo");
  ScopedEnv env("VELMORAN_MIHOMO_BIN", named.string());
  const auto start = [&] {
    auto t = host.changes().lock();
    ASSERT_TRUE(ensure_core(host));
    ASSERT_TRUE(wait_core_started(host));
  };
  start();
  EXPECT_EQ(host.managers().current()->binary_path, named);
  ASSERT_TRUE(stop_core(*host.managers().current()));
  install_engine_copy(data_dir() / "binaries", "mihomo");
  start();
  EXPECT_EQ(host.managers().current()->binary_path, engine);
  EXPECT_EQ(count_lines_with(runtime() / "core-decision.log", "ensure: swapped to " + engine.string()), 1);
}

TEST_F(Ensure, RefusesAnEngineThatIsNotInstalledAndARenderThatFails) {
  host.state.edit([](StoreSchema& s) { s.engine.engine = velmoran::core::EngineKind::Singbox; });
  {
    auto t = host.changes().lock();
    auto r = ensure_core(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), start_error(velmoran::app::engine::texts::not_installed("sing-box")));
    EXPECT_EQ(localized(r.error().message),
              "Core \"sing-box\" is not installed; download it in Settings before starting");
  }
  host.state.edit([](StoreSchema& s) {
    s.engine.engine = velmoran::core::EngineKind::Mihomo;
    s.overrides.resize(2);
    s.overrides[0].id = "unbound";
    s.overrides[0].last_error = "kept";
    s.overrides.back().id = "o1";
    s.overrides.back().last_error = "old";
  });
  host.renderer_.overrides_run = {"o1"};
  host.renderer_.failure = velmoran::core::render::RenderError::override_failed(
      "o1", "Mine", velmoran::core::Message::verbatim("ReferenceError: x is not defined"));
  {
    auto t = host.changes().lock();
    auto r = ensure_core(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error().message), "Override failed: ReferenceError: x is not defined");
  }
  EXPECT_EQ(host.state.doc().overrides.back().last_error,
            "ReferenceError: x is not defined");  // kept in the live document
  host.renderer_.failure.reset();
  {
    auto t = host.changes().lock();
    ASSERT_TRUE(ensure_core(host));
  }
  EXPECT_EQ(host.state.doc().overrides.back().last_error, std::nullopt);  // a successful render clears it
  EXPECT_EQ(host.state.doc().overrides[0].last_error, "kept");            // an override that did not run keeps its note
  host.state.edit([](StoreSchema& s) { s.active_profile.reset(); });
  ASSERT_TRUE(core_stop(host));
  auto t = host.changes().lock();
  auto r = ensure_core(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error().message), "no active profile");
}

// The automatic restart starts through ensure (a start of its own) and still counts against the
// budget of the chain it continues: three restarts within the window, then the engine stays Crashed.
TEST_F(Ensure, RestartsThroughTheHostKeepTheRestartBudget) {
  fs::create_directories(runtime());
  std::ofstream(runtime() / "standin-faults") << "crash_after_ms=1200\n";
  {
    auto t = host.changes().lock();
    ASSERT_TRUE(ensure_core(host));
  }
  const fs::path log = runtime() / "core-decision.log";
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(log, " spawned: ") == 4 && count_lines_with(log, "restart: pid=") == 3; }, 300s))
      << count_lines_with(log, " spawned: ");
  ASSERT_TRUE(wait_until(
      [&] { return core_manager_status(*host.managers().current()).state == CoreStatus::State::Crashed; }, 60s));
  std::this_thread::sleep_for(2s);  // long enough for a fifth run to have begun
  EXPECT_EQ(count_lines_with(log, " spawned: "), 4);
  EXPECT_EQ(core_manager_status(*host.managers().current()).state, CoreStatus::State::Crashed);
}

// A mode change rewrites the configuration the engine runs, which takes a while for a large one; the
// window's reads of the status and the mode do not wait for the rewrite: they answer what runs until
// the rewritten configuration is published, then the new mode, status and value together.
TEST_F(Ensure, TheStatusAndTheModeAnswerWhileAModeChangeRewritesTheConfiguration) {
  std::promise<void> rewriting;
  std::promise<void> answered;
  auto reads_done = answered.get_future().share();
  std::atomic<int> rewrites{0};
  std::atomic<bool> read_meanwhile{false};
  SupervisorEnv with = env();
  with.rewrite_begins = [&] {
    if (++rewrites != 1) return;
    rewriting.set_value();
    // A hang guard, not a time budget: the reads need nothing the rewrite holds.
    read_meanwhile = reads_done.wait_for(30s) == std::future_status::ready;
  };
  auto m = core_manager_new(engine, runtime(), with);
  host.managers().replace(m);
  RunningConfig value;
  value.profile_id = "p1";
  value.mode = "rule";
  record_running_config(*m, mihomo_config(free_port()), value);
  set_core_status(*m, CoreStatus::running());

  auto change = std::async(std::launch::async, [&] { return set_core_mode(host, "global"); });
  ASSERT_EQ(rewriting.get_future().wait_for(30s), std::future_status::ready);
  const std::string status = core_status_reply(host);
  const std::string mode = core_mode(host);
  answered.set_value();
  ASSERT_TRUE(change.get());
  EXPECT_TRUE(read_meanwhile) << "the reads waited for the rewrite";
  EXPECT_EQ(mode, "rule");
  EXPECT_NE(status.find(R"("state":"Running")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("mode":"rule")"), std::string::npos) << status;
  EXPECT_EQ(core_mode(host), "global");
  EXPECT_NE(core_status_reply(host).find(R"("mode":"global")"), std::string::npos);
  EXPECT_NE(m->running()->text->find("mode: global"), std::string::npos);
  set_core_status(*m, CoreStatus::stopped());
}

// The configuration and the descriptor (which holds the whole configuration text too) are written
// with a flush to the device: the window's read of the status never waits for those writes, whichever
// road makes them (the spawn of a start, the mode change on a running engine, the handoff of a light
// quit).
TEST_F(Ensure, TheStatusAnswersWhileTheRuntimeFilesAreWritten) {
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> armed;  // the files whose next writes are held, in order
    std::string writing;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  SupervisorEnv with = host.supervisor_env();
  with.file_write_begins = [held](const fs::path& file) {
    std::unique_lock lock(held->mu);
    if (held->armed.empty() || held->armed.front() != file.filename()) return;
    held->armed.erase(held->armed.begin());
    held->writing = file.filename();
    held->released = false;
    held->cv.notify_all();
    // A hang guard, not a time budget: the read needs nothing the write holds.
    held->cv.wait_for(lock, 20s, [&] { return held->released; });
  };
  auto m = core_manager_new(engine, runtime(), with);
  host.managers().replace(m);
  // Runs `road` while each of its writes of `files` is held in turn; answers the status read during each.
  auto read_while_written = [&](std::vector<std::string> files, auto road) {
    {
      std::lock_guard lock(held->mu);
      held->armed = files;
    }
    auto done = std::async(std::launch::async, road);
    std::vector<std::string> reads;
    for (const auto& file : files) {
      {
        std::unique_lock lock(held->mu);
        EXPECT_TRUE(held->cv.wait_for(lock, 60s, [&] { return held->writing == file; })) << "no write of " << file;
      }
      auto read = std::async(std::launch::async, [&] { return core_status_reply(host); });
      const bool answered = read.wait_for(10s) == std::future_status::ready;
      {
        std::lock_guard lock(held->mu);
        held->writing.clear();
        held->released = true;
      }
      held->cv.notify_all();
      EXPECT_TRUE(answered) << "the status read waited for the write of " << file;
      reads.push_back(read.get());
    }
    EXPECT_TRUE(done.get());
    return reads;
  };
  const auto has = [](const std::string& reply, std::string_view part) {
    return reply.find(part) != std::string::npos;
  };

  const auto start = read_while_written({"config.yaml", "core-descriptor.json"}, [&] {
    auto t = host.changes().lock();
    return ensure_core(host).has_value();
  });
  for (const auto& reply : start) EXPECT_TRUE(has(reply, R"("state":"Starting")")) << reply;
  ASSERT_TRUE(wait_core_started(host));
  // The mode change has published the rewritten configuration; its descriptor follows.
  const auto mode =
      read_while_written({"core-descriptor.json"}, [&] { return set_core_mode(host, "global").has_value(); });
  EXPECT_TRUE(has(mode.at(0), R"("mode":"global")")) << mode.at(0);
  const auto handoff = read_while_written({"core-descriptor.json"}, [&] { return check_core_handoff(*m).has_value(); });
  EXPECT_TRUE(has(handoff.at(0), R"("state":"Running")")) << handoff.at(0);
  EXPECT_EQ(read_core_descriptor(runtime()).value().pid, static_cast<std::uint32_t>(core_run_state(*m).value()));
}

TEST_F(Ensure, WaitingEndsAtOnceWhenStoppedAndAtTheDeadlineWhenStarting) {
  EXPECT_EQ(worded(wait_core_started(host)), std::unexpected(std::string("Core is stopped")));
  set_core_status(*host.managers().current(), CoreStatus::crashed("boom"));
  EXPECT_EQ(worded(wait_core_started(host)), std::unexpected(std::string("boom")));
  set_core_status(*host.managers().current(), CoreStatus::starting());
  auto waiting = std::async(std::launch::async, [&] { return wait_core_started(host); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.jump(121s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(worded(waiting.get()), std::unexpected(std::string("Timed out waiting for core to start")));
}

TEST_F(Ensure, CommandsStartStopAndRestartTheEngine) {
  ASSERT_TRUE(core_start(host));
  const pid_t pid = core_run_state(*host.managers().current()).value();
  EXPECT_TRUE(core_start(host));  // running: nothing is touched
  EXPECT_EQ(core_run_state(*host.managers().current()), pid);

  ASSERT_TRUE(core_restart(host));
  EXPECT_NE(core_run_state(*host.managers().current()), pid);
  EXPECT_FALSE(running(pid));
  {
    std::lock_guard lock(host.seen_mu);
    EXPECT_EQ(host.notices, (std::vector<std::string>{"core.restarting", "core.restarted"}));
  }

  // A restart while another one runs is refused at once, without a notice.
  {
    const auto slot = host.restart_slot().try_acquire();
    ASSERT_TRUE(slot);
    auto r = std::async(std::launch::async, [&] { return core_restart(host); }).get();
    EXPECT_EQ(worded(r), std::unexpected(std::string("Core restart is already in progress")));
  }
  {
    std::lock_guard lock(host.seen_mu);
    EXPECT_EQ(host.notices.size(), 2u);
  }

  ASSERT_TRUE(core_stop(host));
  EXPECT_EQ(core_status(host), CoreStatus::stopped());
  EXPECT_TRUE(core_stop(host));  // nothing runs: still success

  // While the application prepares to exit every command refuses and touches nothing.
  ASSERT_TRUE(host.state.phase.begin_exit());
  const std::string exiting = "Application is preparing to exit; retry after canceling exit";
  const auto refused_start = core_start(host);
  ASSERT_FALSE(refused_start);
  EXPECT_EQ(refused_start.error().kind, "startFailed");
  EXPECT_EQ(localized(refused_start.error().message), exiting);
  EXPECT_EQ(worded(core_stop(host)), std::unexpected(exiting));
  EXPECT_EQ(worded(core_restart(host)), std::unexpected(exiting));
  EXPECT_EQ(core_status(host), CoreStatus::stopped());
  {
    std::lock_guard lock(host.seen_mu);
    EXPECT_EQ(host.notices.back(), "core.restartFailed");
  }
}

TEST_F(Ensure, TheTunCopyOfAnEngineIsLeftForTheInstalledOneWhenTunIsOff) {
  // The manager runs a copy under tun-binaries (as after a TUN session); TUN is now off.
  const fs::path copy = install_engine_copy(data_dir() / "tun-binaries" / "v1", "mihomo");
  host.managers().replace(core_manager_new(copy, runtime(), env()));
  auto t = host.changes().lock();
  ASSERT_TRUE(ensure_core(host));
  EXPECT_EQ(host.managers().current()->binary_path, engine);
}

TEST_F(Ensure, HotReloadRestartAndRoutingModeOnTheStandInEngine) {
  // No engine: no controller, and nothing is written.
  auto reloaded = hot_reload_core(host.managers().current(), mihomo_config(host.state.doc().engine.mixed_port));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(localized(reloaded.error()), "Controller unavailable; cannot hot-reload");
  EXPECT_FALSE(fs::exists(runtime() / "config.yaml"));

  // The engine starts in the recorded mode, whatever its profile says.
  routing_mode_cell(host).set("global");
  ASSERT_TRUE(core_start(host));
  auto manager = host.managers().current();
  const auto endpoint = *controller_endpoint_snapshot(manager);
  auto mode_of_engine = [&] { return velmoran::app::bridge::controller_get_json(endpoint, "/configs")->at("mode"); };
  EXPECT_EQ(mode_of_engine(), "global");

  // A hot reload: the engine takes the new text, which becomes the last configuration and the
  // descriptor's.
  std::string next = *manager->running()->text;
  const auto at = next.find("mode: global");
  ASSERT_NE(at, std::string::npos);
  next.replace(at, 12, "mode: direct");
  ASSERT_TRUE(hot_reload_core(manager, next));
  EXPECT_EQ(mode_of_engine(), "direct");
  EXPECT_EQ(read_core_descriptor(runtime())->config, next);
  // A text the engine refuses.
  reloaded = hot_reload_core(manager, "proxies: [");
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(localized(reloaded.error()), "reload config: HTTP 400");
  EXPECT_EQ(*manager->running()->text, next);

  // The mode commands: only the three modes, the engine's first, then the record and the event.
  EXPECT_EQ(worded(set_core_mode(host, "Rule")), std::unexpected(std::string("unknown mode: Rule")));
  EXPECT_EQ(core_mode(host), "global");
  ASSERT_TRUE(set_core_mode(host, "rule"));
  EXPECT_EQ(mode_of_engine(), "rule");
  EXPECT_EQ(core_mode(host), "rule");
  {
    std::lock_guard lock(host.seen_mu);
    EXPECT_EQ(host.events.back(), "core://mode \"rule\"");
  }

  // A restart for a switch: the old engine stopped (verified), a new one running.
  const pid_t pid = core_run_state(*manager).value();
  velmoran::app::state::RestartFlags flags;
  {
    auto t = host.changes().lock();
    ASSERT_TRUE(restart_core_for_switch(host, nullptr, flags));
  }
  EXPECT_TRUE(flags.attempted);
  EXPECT_TRUE(flags.previous_stopped);
  EXPECT_NE(core_run_state(*host.managers().current()).value(), pid);

  // No engine: a text that is not a mode is still refused; a mode is recorded without a request.
  ASSERT_TRUE(core_stop(host));
  EXPECT_EQ(worded(set_core_mode(host, "bogus")), std::unexpected(std::string("unknown mode: bogus")));
  ASSERT_TRUE(set_core_mode(host, "direct"));
  EXPECT_EQ(core_mode(host), "direct");
}

}  // namespace
