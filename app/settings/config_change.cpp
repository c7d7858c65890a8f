/*
 * Takes a settings change from a copy of the store document to the engine. The change edits a
 * second copy; comparing the two chooses the plan and tells whether the proxy selection lock is
 * needed, and the host's transaction then receives both. The caller's configuration lock matters
 * because the in-progress flag is a plain boolean: of two overlapping changes, the first to finish
 * would clear it for both.
 */
#include "app/settings/config_change.h"

#include <fmt/format.h>

#include "app/settings/language/message_language.h"

namespace velmoran::app::settings {

std::string_view plan_name(ApplyPlan plan) {
  switch (plan) {
    case ApplyPlan::PersistOnly: return "PersistOnly";
    case ApplyPlan::HotReload: return "HotReload";
    case ApplyPlan::Restart: return "Restart";
  }
  return "PersistOnly";
}

ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, EngineRunState state,
                      bool controller_endpoint, bool previous_config) {
  const auto &b = before.engine, &a = after.engine;
  const bool active = state == EngineRunState::Starting || state == EngineRunState::Running;
  if (!active) return ApplyPlan::PersistOnly;
  const bool same = b.engine == a.engine && b.mixed_port == a.mixed_port && b.allow_lan == a.allow_lan &&
                    b.tun_enable == a.tun_enable;
  // A starting engine restarts even when the four settings match, since a hot reload needs a
  // running one with a controller endpoint and a previous configuration. Checking b.engine is
  // enough because same already covers a.engine.
  if (same && b.engine == core::EngineKind::Mihomo && state == EngineRunState::Running && controller_endpoint &&
      previous_config)
    return ApplyPlan::HotReload;
  return ApplyPlan::Restart;
}

namespace {

// Points into s, so the result lives no longer than that document. Null means no active profile,
// or an id that no stored profile has.
const core::Profile* active_record(const core::StoreSchema& s) {
  if (!s.active_profile) return nullptr;
  for (const auto& p : s.profiles)
    if (p.id == *s.active_profile) return &p;
  return nullptr;
}

}  // namespace

bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, EngineRunState state) {
  if (before.engine.engine != core::EngineKind::Mihomo || after.engine.engine != core::EngineKind::Mihomo ||
      state != EngineRunState::Running)
    return false;
  const auto &db = before.dns, &da = after.dns;
  if (db.mode != da.mode || db.proxy_nameservers != da.proxy_nameservers ||
      db.direct_nameservers != da.direct_nameservers || db.bootstrap_nameservers != da.bootstrap_nameservers)
    return true;
  if (before.active_profile != after.active_profile) return true;
  const core::Profile *pb = active_record(before), *pa = active_record(after);
  if (!pb && !pa) return false;
  // The ids are equal by now, so a single missing record means the profile entered or left the
  // list.
  if (!pb || !pa) return true;
  return pb->content != pa->content;
}

std::expected<void, std::string> run_config_change(ConfigChangeHost& host, const ConfigChange& change) {
  if (host.exiting())
    return std::unexpected(localized("应用正在准备退出，请在退出取消后重试",
                                     "Application is preparing to exit; retry after canceling exit"));
  host.bump_takeover_revision();
  host.change_in_progress().store(true, std::memory_order_release);
  host.change_counter().fetch_add(1);
  // Clears the flag on every return below, early failures included, and on the normal path only
  // after after_change has run.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{host.change_in_progress()};

  ConfigChangeContext ctx;
  ctx.before = host.store_copy();
  ctx.after = core::clone_store_schema(ctx.before);
  if (auto r = change(ctx.after); !r) return std::unexpected(r.error());
  if (ctx.after.engine.tun_enable != ctx.before.engine.tun_enable)
    return std::unexpected(localized("TUN 开关不走配置切换", "TUN switch does not use configuration transactions"));
  ctx.safe_mode = host.safe_mode();
  ctx.sysproxy_port = host.sysproxy_port();
  ctx.previous_config = host.previous_config();
  // Read once before the transaction, which may change it, so that the plan, the selection check
  // and after_change all judge by the same state.
  const EngineRunState state = host.engine_state();
  ctx.plan = choose_plan(ctx.before, ctx.after, state, host.controller_endpoint(), ctx.previous_config.has_value());
  host.decision_log(fmt::format("config change: {}", plan_name(ctx.plan)));
  ctx.selection_changed = selection_changed(ctx.before, ctx.after, state);

  std::expected<void, std::string> result;
  if (ctx.selection_changed) {
    // Held for the transaction only; it is released before after_change runs.
    std::lock_guard lock(host.proxy_selection_lock());
    result = host.apply_config_change(ctx);
  } else {
    result = host.apply_config_change(ctx);
  }
  host.after_change(result.has_value(), state);
  return result;
}

}  // namespace velmoran::app::settings
