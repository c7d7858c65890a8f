// test-label: state
// The configuration-change transaction over a scripted engine side: the plans and their steps, the
// rollback of each failing step, the texts, and the flags cleared on every way out.
#include "app/state/config_change.h"

#include <gtest/gtest.h>

#include "app/state/change_test_support.h"
#include "app/language/message_language.h"
#include "core/fs/fault.h"
#include "core/fs/test_support.h"
#include "core/fs/file_ops.h"
#include "core/store/store_file.h"

namespace velmoran::app::state {
namespace {

using S = EngineRun;
using testing::ScriptedChangeEngine;

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    set_message_language("en");
    core::Store opened = *core::open_store(dir.path());
    core::Profile a, b;
    a.id = "A";
    a.content = "proxies: []\n";
    b.id = "B";
    b.content = "proxies: [{name: n, type: ss}]\n";
    opened.schema.profiles = {a, b};
    opened.schema.active_profile = "A";
    ASSERT_TRUE(core::save_store(opened));
    store = std::make_unique<StoreService>(std::move(opened));
    changes = std::make_unique<ConfigChangeService>(*store, phase, &engine);
    engine.state = S::Running;
    engine.on_after_change = [this] { transition_seen.push_back(changes->changing()); };
  }
  void TearDown() override { set_message_language("zh"); }

  std::expected<void, std::string> change(const ConfigChange& edit, ConfigChangeOptions options = {}) {
    return as_text(changes->run(edit, options));
  }
  // An in-memory change of the live document, as another writer would leave it.
  void edit_live(const std::function<void(core::StoreSchema&)>& edit) {
    store->write([&](StoreWriter& w) { w.replace([&](core::Store& s) { edit(s.schema); }); });
  }
  static ConfigEdit switch_to(std::string id) {
    return [id](core::StoreSchema& s) -> Result<void> {
      s.active_profile = id;
      return {};
    };
  }
  static ConfigEdit port(std::uint16_t p) {
    return [p](core::StoreSchema& s) -> Result<void> {
      s.engine.mixed_port = p;
      return {};
    };
  }
  core::StoreSchema on_disk() { return *core::parse_store_json(*core::fs::read_file(dir.path() / "store.json")); }
  // No flag of the change is left set.
  void expect_flags_clear(bool safe_mode_expected = false) {
    EXPECT_FALSE(changes->changing());
    EXPECT_EQ(phase.safe_mode(), safe_mode_expected);
    EXPECT_TRUE(selection_free());
  }
  bool selection_free() { return changes->try_lock_proxy_selection().owns_lock(); }

  core::fs::testing::TempDir dir;
  AppPhase phase;
  ScriptedChangeEngine engine;
  std::unique_ptr<StoreService> store;
  std::unique_ptr<ConfigChangeService> changes;
  std::vector<bool> transition_seen;
};

TEST_F(Transaction, PlansByEngineAndState) {
  // A profile switch on a running mihomo with a controller: hot reload, the outbound tested around it.
  engine.outbound = {OutboundResult::Answered, OutboundResult::Answered};
  ASSERT_TRUE(change(switch_to("B")));
  EXPECT_EQ(engine.log, std::vector<std::string>{"config change: HotReload"});
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"outbound", "render", "reload rendered 7897", "outbound"}));
  EXPECT_EQ(on_disk().active_profile, "B");
  EXPECT_EQ(transition_seen, std::vector<bool>{true});
  expect_flags_clear();

  // The same on sing-box restarts it from the new document; no outbound check.
  edit_live([](core::StoreSchema& s) { s.engine.engine = core::EngineKind::Singbox; });
  engine.calls.clear();
  ASSERT_TRUE(change(switch_to("A")));
  EXPECT_EQ(engine.log.back(), "config change: Restart");
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"outbound off", "render", "restart new"}));

  // A stopped engine: only the store; nothing rendered or started.
  engine.state = S::Stopped;
  engine.calls.clear();
  ASSERT_TRUE(change(switch_to("B")));
  EXPECT_EQ(engine.log.back(), "config change: PersistOnly");
  EXPECT_EQ(engine.calls, std::vector<std::string>{"outbound off"});
  EXPECT_EQ(on_disk().active_profile, "B");
  EXPECT_EQ(changes->revision(), 3u);
}

TEST_F(Transaction, NewPortMovesTheSystemProxy) {
  engine.sysproxy = {true, 7897};
  ASSERT_TRUE(change(port(7900)));
  EXPECT_EQ(engine.log.back(), "config change: Restart");
  EXPECT_EQ(engine.calls.back(), "sysproxy on 7900");
  EXPECT_EQ(on_disk().engine.mixed_port, 7900);
}

TEST_F(Transaction, RefusalsWriteNothing) {
  const auto refuse = [](core::StoreSchema&) -> Result<void> {
    return fail(core::Message::verbatim("profile X not found"));
  };
  auto r = change(refuse);
  EXPECT_EQ(r.error(), "profile X not found");
  r = change([](core::StoreSchema& s) -> Result<void> {
    s.engine.tun_enable = !s.engine.tun_enable;
    return {};
  });
  EXPECT_EQ(r.error(), "TUN switch does not use configuration transactions");
  phase.set_exit_phase(ExitPhase::Preparing);
  r = change(switch_to("B"));
  EXPECT_EQ(r.error(), "Application is preparing to exit; retry after canceling exit");
  EXPECT_TRUE(engine.log.empty());
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(engine.reports.empty());
  EXPECT_EQ(on_disk().active_profile, "A");
  expect_flags_clear();
}

TEST_F(Transaction, HotReloadFallsBackToRestart) {
  engine.reload_errors = {std::string("reload config: HTTP 400")};
  ASSERT_TRUE(change(switch_to("B")));
  EXPECT_EQ(engine.log, (std::vector<std::string>{"config change: HotReload",
                                                  "hot reload failed, restarting: reload config: HTTP 400"}));
  EXPECT_EQ(engine.calls[3], "restart new");
  EXPECT_EQ(on_disk().active_profile, "B");
}

// Every failing step: the reply, the restoration the engine saw, the store untouched and no flag left.
TEST_F(Transaction, EachFailingStepRollsBack) {
  struct Case {
    const char* name;
    std::function<void(ScriptedChangeEngine&)> script;
    ConfigEdit edit;
    std::string reply;
    std::vector<std::string> tail;  // the last calls, the restoration
  };
  const std::vector<Case> cases = {
      {"render",
       [](auto& e) { e.render_error = "Invalid config YAML"; },
       switch_to("B"),
       "Switch failed; restored previous state: Invalid config YAML",
       {"render", "sysproxy off 0"}},
      {"reload and restart",
       [](auto& e) {
         e.reload_errors = {std::string("r1")};
         e.restart_errors = {std::string("r2")};
       },
       switch_to("B"),
       "Switch failed; restored previous state: Hot reload failed: r1; restart failed: r2",
       {"restart new", "restart stored", "sysproxy off 0"}},
      {"restart",
       [](auto& e) { e.restart_errors = {std::string("port busy")}; },
       port(7900),
       "Switch failed; restored previous state: port busy",
       {"restart new", "restart stored", "sysproxy off 0"}},
      {"outbound",
       [](auto& e) { e.outbound = {OutboundResult::Answered, OutboundResult::Failed, OutboundResult::Answered}; },
       switch_to("B"),
       "Switch failed; restored previous state: New configuration failed default proxy outbound check",
       {"reload mixed-port: 7897", "sysproxy off 0", "outbound"}},
      {"outbound, old one lost",
       [](auto& e) { e.outbound = {OutboundResult::Answered, OutboundResult::Failed, OutboundResult::Failed}; },
       switch_to("B"),
       "Switch failed: New configuration failed default proxy outbound check; previous configuration restored, but "
       "original proxy outbound could not be verified",
       {"reload mixed-port: 7897", "sysproxy off 0", "outbound"}},
      {"old engine not stopped",
       [](auto& e) { e.restart_stops = false; },
       port(7900),
       "Switch failed: Previous core did not exit; switch aborted; recovery incomplete: Failed to restore previous "
       "core: Could not confirm previous core stopped; preserving state for retry",
       {"render", "restart new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChangeEngine fresh;
    fresh.state = S::Running;
    c.script(fresh);
    changes->set_observer(&fresh);
    phase.set_safe_mode(true);
    auto r = change(c.edit, {.clear_safe_mode = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reply);
    ASSERT_GE(fresh.calls.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(fresh.calls.end() - c.tail.size(), fresh.calls.end()), c.tail);
    EXPECT_EQ(on_disk().active_profile, "A");
    EXPECT_EQ(on_disk().engine.mixed_port, 7897);
    EXPECT_EQ(store->snapshot()->schema.active_profile, "A");
    ASSERT_EQ(fresh.reports.size(), 1u);
    EXPECT_FALSE(fresh.reports[0].success);
    expect_flags_clear(true);  // safe mode as it was before the change
    EXPECT_TRUE(changes->try_lock_proxy_selection().owns_lock());
  }
}

TEST_F(Transaction, RestorationThatFailsIsReported) {
  // The reload of the old text fails, the restart from the store fails too: the engine is stopped
  // and the system proxy restored by the cleanup, and both failures are listed.
  engine.reload_errors = {std::string("bad")};
  engine.restart_errors = {std::nullopt, std::string("no start")};
  engine.outbound = {OutboundResult::Answered, OutboundResult::Failed};
  engine.cleanup_error = "System proxy restore failed: x";
  // First reload fails, its restart succeeds; then the outbound fails; the restoration restarts
  // (restart was attempted) and that restart fails.
  auto r = change(switch_to("B"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Switch failed: New configuration failed default proxy outbound check; recovery incomplete: Failed to "
            "restore previous core: no start; System proxy restore failed: x");
  EXPECT_EQ(std::vector<std::string>(engine.calls.end() - 3, engine.calls.end()),
            (std::vector<std::string>{"restart stored", "stop", "tun cleanup"}));
  expect_flags_clear();
}

TEST_F(Transaction, FailedSaveReloadsThePreviousConfiguration) {
  core::fs::ScopedFsFaults faults;
  faults.arm({core::fs::FsOp::Rename, EIO, dir.path() / "store.json"});
  auto r = change(switch_to("B"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Switch failed; restored previous state: Save failed: ")) << r.error();
  EXPECT_EQ(std::vector<std::string>(engine.calls.end() - 2, engine.calls.end()),
            (std::vector<std::string>{"reload mixed-port: 7897", "sysproxy off 0"}));
  EXPECT_EQ(store->snapshot()->schema.active_profile, "A");
  expect_flags_clear();
}

TEST_F(Transaction, CommitClearsTheErrorsOfTheOverridesThatRanOnly) {
  core::OverrideDef ran, idle;
  ran.id = "o1";
  ran.last_error = "old failure";
  idle.id = "o2";
  idle.last_error = "not run";
  edit_live([&](core::StoreSchema& s) { s.overrides = {ran, idle}; });
  engine.overrides_run = {"o1"};
  engine.state = S::Stopped;  // store only: nothing rendered, the errors stay
  ASSERT_TRUE(change(switch_to("B")));
  EXPECT_EQ(on_disk().overrides.at(0).last_error, "old failure");
  engine.state = S::Running;
  ASSERT_TRUE(change(switch_to("A")));
  EXPECT_FALSE(on_disk().overrides.at(0).last_error.has_value());
  EXPECT_EQ(on_disk().overrides.at(1).last_error, "not run");  // an override the render did not run keeps its note

  // A validation that lands while the change renders keeps its note on the override the render did
  // not run; the one it ran takes the render's.
  engine.on_render = [&] {
    edit_live([](core::StoreSchema& s) {
      s.overrides.at(0).last_error = "validated meanwhile";
      s.overrides.at(1).last_error = "validated meanwhile";
    });
  };
  ASSERT_TRUE(change(switch_to("B")));
  EXPECT_FALSE(on_disk().overrides.at(0).last_error.has_value());
  EXPECT_EQ(on_disk().overrides.at(1).last_error, "validated meanwhile");
}

// A change's check (which may render) runs once, on the working copy, while no writer holds the
// store; the commit applies the pure edit alone, on every plan and in a store-only change.
TEST_F(Transaction, ChecksRunOnTheWorkingCopyOutsideTheStoreLock) {
  struct Case {
    const char* name;
    S state;
    bool store_only;
  };
  for (const Case& c : {Case{"hot reload", S::Running, false}, Case{"store only plan", S::Stopped, false},
                        Case{"store-only change", S::Running, true}}) {
    SCOPED_TRACE(c.name);
    engine.state = c.state;
    int checks = 0;
    bool writer_seen = false;
    std::optional<std::uint16_t> port_seen;
    const ConfigChange change(port(7901), [&](core::StoreSchema& working) -> Result<void> {
      ++checks;
      writer_seen = writer_seen || store->writer_busy();
      port_seen = working.engine.mixed_port;
      return {};
    });
    auto held = changes->lock();
    ASSERT_TRUE(c.store_only ? changes->commit_store_only(held, change) : changes->run_locked(held, change));
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(writer_seen);
    EXPECT_EQ(port_seen, 7901);  // the check saw the edited working copy
    EXPECT_EQ(on_disk().engine.mixed_port, 7901);
    ASSERT_TRUE(changes->run_locked(held, port(7897)));
  }
  // A refusing check ends the change before anything reaches the engine or the store.
  engine.state = S::Running;
  engine.calls.clear();
  auto r = change(ConfigChange(
      port(7950), [](core::StoreSchema&) -> Result<void> { return fail(core::Message::verbatim("groups conflict")); }));
  EXPECT_EQ(r.error(), "groups conflict");
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_EQ(on_disk().engine.mixed_port, 7897);
}

}  // namespace
}  // namespace velmoran::app::state
