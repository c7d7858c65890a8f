/*
 * Applies an edit to the stored configuration after working out what it would mean for an engine
 * that may be live. run_config_change tries the edit on a clone of the store, compares the clone
 * with the document it came from to pick a plan, and, when an observer is present, refuses any
 * plan but the store-only one. An accepted edit then runs a second time, on the live document,
 * inside a commit that rolls back on failure. The exit phase, transition flag, revision counter
 * and safe-mode flag are atomics shared through the context.
 */
#include "app/engine/transaction.h"

#include <fmt/format.h>

#include "app/settings/language/message_language.h"
#include "core/store/store_commit.h"

namespace velmoran::app::engine {

namespace {

std::string tun_change_text() {
  return localized("TUN 开关不走配置切换", "TUN switch does not use configuration transactions");
}

std::string engine_change_unavailable_text() {
  return localized("内核运行中的配置切换暂不可用", "Changing the configuration of a running core is not available yet");
}

std::string switch_failed_text(const std::string& error) {
  return localized(fmt::format("切换失败，已恢复之前的状态：{}", error),
                   fmt::format("Switch failed; restored previous state: {}", error));
}

// The pointer leads into the schema's own profile list, so it is good only while that schema lives
// and its list stays unchanged. Null means that no profile is active or that the active id matches
// no record.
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

ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, CoreStatus::State state,
                      bool controller_endpoint, bool previous_config) {
  using S = CoreStatus::State;
  const auto &b = before.engine, &a = after.engine;
  if (state != S::Starting && state != S::Running) return ApplyPlan::PersistOnly;
  // A difference in one of these four fields rules out a hot reload. A running Mihomo whose mixed
  // port goes from 7890 to 7891 gets Restart; a DNS-only edit keeps them equal and gets HotReload,
  // provided there is a controller endpoint and an earlier configuration. While the engine is
  // still Starting, even that edit means Restart.
  const bool same = b.engine == a.engine && b.mixed_port == a.mixed_port && b.allow_lan == a.allow_lan &&
                    b.tun_enable == a.tun_enable;
  if (same && b.engine == core::EngineKind::Mihomo && state == S::Running && controller_endpoint && previous_config)
    return ApplyPlan::HotReload;
  return ApplyPlan::Restart;
}

bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, CoreStatus::State state) {
  if (before.engine.engine != core::EngineKind::Mihomo || after.engine.engine != core::EngineKind::Mihomo ||
      state != CoreStatus::State::Running)
    return false;
  const auto &db = before.dns, &da = after.dns;
  if (db.mode != da.mode || db.proxy_nameservers != da.proxy_nameservers ||
      db.direct_nameservers != da.direct_nameservers || db.bootstrap_nameservers != da.bootstrap_nameservers)
    return true;
  if (before.active_profile != after.active_profile) return true;
  // Equal ids do not settle it, because a profile's content can be edited under the same id. A
  // record missing from both documents counts as unchanged, one missing from a single document as
  // changed.
  const core::Profile *pb = active_record(before), *pa = active_record(after);
  if (!pb && !pa) return false;
  if (!pb || !pa) return true;
  return pb->content != pa->content;
}

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试",
                   "Application is preparing to exit; retry after canceling exit");
}

std::expected<void, std::string> run_config_change(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                                   ConfigChangeOptions options) {
  // Tested before the flag and the revision are touched, so a change refused here leaves both as
  // they were.
  if (ctx.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(preparing_to_exit_text());
  if (ctx.observer) ctx.observer->bump_takeover_revision();
  ctx.transition.store(true, std::memory_order_release);
  ctx.revision.fetch_add(1, std::memory_order_acq_rel);
  // Clears the transition flag on each return below. It is destroyed last, so after_change still
  // runs with the flag set.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false, std::memory_order_release); }
  } done{ctx.transition};

  core::StoreSchema before;
  {
    // Held for the clone alone. The live document may therefore differ from this snapshot by the
    // time of the commit.
    std::lock_guard lock(ctx.store_mu);
    before = core::clone_store_schema(ctx.store.schema);
  }
  core::StoreSchema after = core::clone_store_schema(before);
  if (auto applied = edit(after); !applied) return std::unexpected(std::move(applied.error()));
  if (after.engine.tun_enable != before.engine.tun_enable) return std::unexpected(tun_change_text());

  ConfigChangeReport report;
  if (ctx.observer) {
    auto& o = *ctx.observer;
    report.engine_before = o.engine_state();
    const bool previous = o.previous_config().has_value();
    report.plan = choose_plan(before, after, report.engine_before, o.controller_endpoint(), previous);
    o.decision_log(fmt::format("config change: {}", plan_name(report.plan)));
    report.selection_changed = selection_changed(before, after, report.engine_before);
    // Nothing reloads or restarts the engine yet: a change it would have to take is refused
    // rather than stored behind its back.
    if (report.plan != ApplyPlan::PersistOnly) {
      o.after_change(report);
      return std::unexpected(engine_change_unavailable_text());
    }
  }

  const bool safe_mode_before = ctx.safe_mode.load(std::memory_order_acquire);
  if (options.clear_safe_mode) ctx.safe_mode.store(false, std::memory_order_release);

  // The store-only plan: nothing is rendered, so no override's last error changes.
  std::string refusal;
  std::expected<void, core::Message> committed;
  {
    std::unique_lock<std::mutex> selection;
    // The selection lock comes before the store lock; code that needs both must keep this order or
    // risk a deadlock. Both are released at the end of this block, so after_change runs without
    // them.
    if (ctx.observer && report.selection_changed) selection = std::unique_lock(ctx.observer->proxy_selection_lock());
    std::lock_guard lock(ctx.store_mu);
    committed =
        core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& live) -> std::expected<void, core::Message> {
          // Editing the live document, rather than storing the clone, keeps what others saved
          // since the snapshot. If the edit refuses this time, its own text is kept in `refusal`
          // and takes the place of the commit's message.
          if (auto applied = edit(live); !applied) {
            refusal = applied.error();
            return std::unexpected(core::Message::verbatim(applied.error()));
          }
          return {};
        });
  }
  report.success = committed.has_value();
  if (!committed) ctx.safe_mode.store(safe_mode_before, std::memory_order_release);
  if (ctx.observer) ctx.observer->after_change(report);
  if (committed) return {};
  return std::unexpected(switch_failed_text(refusal.empty() ? localized(committed.error()) : refusal));
}

std::expected<void, std::string> StandInTransaction::run(const ConfigEdit& change) {
  std::lock_guard lock(config_lock_);
  return run_config_change(ctx_, change);
}

}  // namespace velmoran::app::engine
