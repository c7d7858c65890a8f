/*
 * Carries one configuration change from a snapshot of the store to the engine and back into the
 * store. run_locked clones the snapshot twice, lets the change edit the second copy, picks a plan
 * from the differences and hands a Change record to apply_config_change. That function gives the
 * engine the new configuration first and commits last, so until then the live document still
 * describes the old setup. roll_back depends on this order, because it can restart the engine from
 * the stored document. commit_store_only takes the short way and never involves the engine.
 */
#include "app/state/config_change.h"

#include <fmt/format.h>

#include "app/language/message_language.h"
#include "app/state/texts.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"

namespace velmoran::app::state {

namespace {

// The pointer aims into s.profiles, so it lasts only while that document is unchanged. An active
// id that matches no profile gives null, the same as no active id.
const core::Profile* active_record(const core::StoreSchema& s) {
  if (!s.active_profile) return nullptr;
  for (const auto& p : s.profiles)
    if (p.id == *s.active_profile) return &p;
  return nullptr;
}

}  // namespace

std::string_view plan_name(ApplyPlan plan) {
  switch (plan) {
    case ApplyPlan::PersistOnly: return "PersistOnly";
    case ApplyPlan::HotReload: return "HotReload";
    case ApplyPlan::Restart: return "Restart";
  }
  return "PersistOnly";
}

// For a running mihomo with an endpoint and a previous configuration, a profile switch gives
// HotReload, while moving mixed_port from 7897 to 7900 gives Restart. A Stopped or Crashed engine
// gives PersistOnly whatever changed.
ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, EngineRun state,
                      bool controller_endpoint, bool previous_config) {
  using S = EngineRun;
  const auto &b = before.engine, &a = after.engine;
  if (state != S::Starting && state != S::Running) return ApplyPlan::PersistOnly;
  const bool same = b.engine == a.engine && b.mixed_port == a.mixed_port && b.allow_lan == a.allow_lan &&
                    b.tun_enable == a.tun_enable;
  // A Starting engine fails this test and is restarted. The previous configuration is what
  // roll_back reloads to undo a hot reload.
  if (same && b.engine == core::EngineKind::Mihomo && state == S::Running && controller_endpoint && previous_config)
    return ApplyPlan::HotReload;
  return ApplyPlan::Restart;
}

bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, EngineRun state) {
  if (before.engine.engine != core::EngineKind::Mihomo || after.engine.engine != core::EngineKind::Mihomo ||
      state != EngineRun::Running)
    return false;
  const auto &db = before.dns, &da = after.dns;
  if (db.mode != da.mode || db.proxy_nameservers != da.proxy_nameservers ||
      db.direct_nameservers != da.direct_nameservers || db.bootstrap_nameservers != da.bootstrap_nameservers)
    return true;
  // Past this line both ids are equal, so what remains is an edit of the same profile's content,
  // or a record present in only one of the documents.
  if (before.active_profile != after.active_profile) return true;
  const core::Profile *pb = active_record(before), *pa = active_record(after);
  if (!pb && !pa) return false;
  if (!pb || !pa) return true;
  return pb->content != pa->content;
}

std::string preparing_to_exit_text() { return localized(texts::preparing_to_exit()); }

// A refusal can leave doc half edited. Both callers pass a local clone and drop it on failure, so
// nothing partial reaches the store.
Result<void> ConfigChange::prepare(core::StoreSchema& doc) const {
  if (working) return working(doc);
  if (auto applied = edit(doc); !applied) return applied;
  if (check) return check(doc);
  return {};
}

namespace {

// The pure edit committed to the live document; the refusal, else the commit's message.
[[nodiscard]] Result<void> commit_edit(StoreService& store, const ConfigEdit& edit,
                                       const core::StoreSchema* rendered = nullptr,
                                       const std::vector<std::string>& noted = {}) {
  return store.commit([&](core::StoreSchema& live) -> Result<void> {
    if (auto applied = edit(live); !applied) return applied;
    // Only the ids in noted are copied, so a note written on another override while the change
    // rendered survives the commit.
    if (rendered) core::copy_override_errors(live.overrides, rendered->overrides, noted);
    return {};
  });
}

// One change on its way to the engine: the record the engine-facing half works on.
struct Change {
  // The record holds references to run_locked's locals and must not outlive that call.
  Change(ConfigChangeService& owner, ConfigChangeObserver& engine, const ConfigEdit& edit,
         const core::StoreSchema& before, core::StoreSchema& after)
      : owner(owner), engine(engine), edit(edit), before(before), after(after) {}
  ConfigChangeService& owner;
  ConfigChangeObserver& engine;
  const ConfigEdit& edit;
  const core::StoreSchema& before;
  core::StoreSchema& after;
  std::optional<std::string> previous_config;
  SystemProxyState sysproxy;
  bool safe_mode_before = false;
  bool check_outbound = false;
  ApplyPlan plan = ApplyPlan::PersistOnly;
  std::vector<std::string> noted_overrides;  // whose notes the render set in `after`
  bool engine_touched = false;
  RestartFlags restart;
};

// Puts the engine, the safe-mode flag and the system proxy back after a failure `error`.
core::Message roll_back(Change& c, const core::Message& error, bool outbound_failure) {
  c.owner.phase().set_safe_mode(c.safe_mode_before);
  std::vector<core::Message> problems;
  bool engine_back = true;
  // The old engine may still be running, so no second start is tried and the system proxy is left
  // as it is.
  if (c.restart.attempted && !c.restart.previous_stopped) {
    problems.push_back(texts::restore_core_failed(texts::previous_stop_unconfirmed()));
    engine_back = false;
  } else if (c.engine_touched) {
    std::optional<core::Message> reload_error;
    bool restored = false;
    // After an attempted restart that got this far, the old process is known to have exited, so
    // the reload is skipped and the engine restarts from the store.
    if (!c.restart.attempted && c.previous_config) {
      if (auto r = c.engine.hot_reload(*c.previous_config))
        restored = true;
      else
        reload_error = r.error();
    }
    if (!restored) {
      // The live document is still the old one: the engine starts from it.
      if (auto s = c.engine.restart_for_switch(nullptr, c.restart); !s) {
        problems.push_back(texts::restore_core_failed(
            reload_error ? texts::reload_previous_failed(*reload_error, s.error()) : s.error()));
        engine_back = false;
        if (c.restart.previous_stopped && c.engine.stop_engine()) {
          if (auto t = c.engine.tun_cleanup_report()) problems.push_back(*t);
        }
      }
    }
  }
  // Without a restored engine, the old proxy port might have nothing behind it. After a mere
  // render failure this still runs, with the state found at the start.
  if (engine_back) {
    if (auto r = c.engine.reconcile_system_proxy(c.sysproxy.port, c.sysproxy.enabled, c.before.engine.tun_enable); !r)
      problems.push_back(texts::restore_sysproxy_failed(r.error()));
  }
  if (problems.empty()) {
    // The restored configuration is tested again, and Untested counts as unverified just as Failed
    // does.
    if (outbound_failure && c.engine.outbound_check(c.check_outbound) != OutboundResult::Answered)
      return texts::switch_outbound_unverified(error);
    return texts::switch_restored(error);
  }
  return texts::switch_recovery_incomplete(error, core::Message::list(std::move(problems), texts::problem_separator));
}

[[nodiscard]] Result<void> apply_config_change(Change& c) {
  auto failed = [&](const core::Message& error, bool outbound = false) -> Result<void> {
    return fail(roll_back(c, error, outbound));
  };
  // The baseline has to be taken before the engine is touched. If the outbound was already Failed
  // or Untested here, the later check is skipped and cannot block the commit.
  const OutboundResult pre = c.engine.outbound_check(c.check_outbound);
  if (c.plan != ApplyPlan::PersistOnly) {
    // The flag is read after run_locked may have cleared it, so clear_safe_mode lets the overrides
    // into this very render.
    auto config = c.engine.render_for_change(c.after, !c.owner.phase().safe_mode(), c.noted_overrides);
    if (!config) return failed(config.error());
    if (c.plan == ApplyPlan::HotReload) {
      // Set before the call, so that a reload that fails still makes roll_back restore the engine.
      c.engine_touched = true;
      if (auto reloaded = c.engine.hot_reload(*config); !reloaded) {
        c.engine.decision_log(fmt::format("hot reload failed, restarting: {}", localized(reloaded.error())));
        if (auto restarted = c.engine.restart_for_switch(&c.after, c.restart); !restarted)
          return failed(texts::hot_reload_and_restart_failed(reloaded.error(), restarted.error()));
      }
    } else {
      auto restarted = c.engine.restart_for_switch(&c.after, c.restart);
      // Recorded before the result is examined: a restart that stopped the old engine but could
      // not start the new one must still be undone.
      if (c.restart.previous_stopped) c.engine_touched = true;
      if (!restarted) return failed(restarted.error());
    }
    if (c.sysproxy.enabled) {
      if (auto moved = c.engine.reconcile_system_proxy(c.after.engine.mixed_port, true, c.after.engine.tun_enable);
          !moved)
        return failed(moved.error());
    }
  }
  if (pre == OutboundResult::Answered && c.engine.outbound_check(true) == OutboundResult::Failed)
    return failed(texts::outbound_check_failed(), true);

  // The live document takes the pure edit; the check ran on the working copy and is not run again.
  if (auto committed = commit_edit(c.owner.store(), c.edit, &c.after, c.noted_overrides); !committed)
    return failed(committed.error());
  return {};
}

}  // namespace

// The mutex is not recursive, so a caller that already holds the lock has to use run_locked
// instead.
Result<void> ConfigChangeService::run(const ConfigChange& change, ConfigChangeOptions options) {
  auto held = lock();
  return run_locked(held, change, options);
}

Result<void> ConfigChangeService::commit_store_only(const Lock& held, const ConfigChange& change) {
  (void)held;
  if (phase_.preparing_to_exit()) return fail(texts::preparing_to_exit());
  FlagGuard transition(changing_);
  count_revision();
  // Prepared on a snapshot outside the store lock; the pure edit goes to the live document.
  core::StoreSchema working = core::clone_store_schema(store_.snapshot()->schema);
  if (auto prepared = change.prepare(working); !prepared) return prepared;
  return commit_edit(store_, change.edit);
}

Result<void> ConfigChangeService::run_locked(const Lock& held, const ConfigChange& change,
                                             ConfigChangeOptions options) {
  (void)held;
  // Refusing before the count leaves revision() unchanged, whereas a change refused later by its
  // edit or check has already been counted.
  if (phase_.preparing_to_exit()) return fail(texts::preparing_to_exit());
  if (observer_) observer_->bump_takeover_revision();
  // Declared ahead of the safe-mode guard and so destroyed after it: changing() stays true until
  // the flag is settled, and during after_change too.
  FlagGuard transition(changing_);
  count_revision();

  const core::StoreSchema before = core::clone_store_schema(store_.snapshot()->schema);
  core::StoreSchema after = core::clone_store_schema(before);
  if (auto prepared = change.prepare(after); !prepared) return prepared;
  if (after.engine.tun_enable != before.engine.tun_enable) return fail(texts::tun_change_refused());

  // The safe-mode flag goes back to what it was on every way out but a success.
  const bool safe_mode_before = phase_.safe_mode();
  struct SafeModeGuard {
    AppPhase& phase;
    bool value;
    bool keep = false;
    ~SafeModeGuard() {
      if (!keep) phase.set_safe_mode(value);
    }
  } safe_mode_guard{phase_, safe_mode_before};
  if (options.clear_safe_mode) phase_.set_safe_mode(false);

  // With no engine side there is no plan and no rendering, and the commit alone decides the
  // outcome.
  if (!observer_) {
    auto committed = commit_edit(store_, change.edit);
    if (!committed) return fail(texts::switch_restored(committed.error()));
    safe_mode_guard.keep = true;
    return committed;
  }

  auto& o = *observer_;
  auto mode = o.lock_routing_mode();
  Change c(*this, o, change.edit, before, after);
  c.safe_mode_before = safe_mode_before;
  c.sysproxy = o.system_proxy();
  c.previous_config = o.previous_config();
  ConfigChangeReport report;
  // The state is read once, so the plan and the selection test judge the same engine even if it
  // changes in between.
  report.engine_before = o.engine_state();
  c.plan = report.plan =
      choose_plan(before, after, report.engine_before, o.controller_endpoint(), c.previous_config.has_value());
  o.decision_log(fmt::format("config change: {}", plan_name(c.plan)));
  c.check_outbound = report.selection_changed = selection_changed(before, after, report.engine_before);

  Result<void> result;
  {
    // No proxy is selected while the outbound is being judged.
    std::unique_lock<std::mutex> selection;
    // Otherwise the lock object stays empty. A held lock covers the commit and any rollback, and
    // is released at the end of the block, before after_change.
    if (c.check_outbound) selection = lock_proxy_selection();
    result = apply_config_change(c);
  }
  mode.unlock();
  report.success = result.has_value();
  safe_mode_guard.keep = report.success;
  // Reached on failure as well, after the rollback has finished and with report.success false.
  o.after_change(report);
  return result;
}

}  // namespace velmoran::app::state
