/*
 * Removes profiles and switches the active one, keeping store, engine, system proxy and user
 * interface in step. A removal first sorts the profile into one of four cases under the
 * configuration lock. The inactive and the last profile are then handled under that same lock,
 * which moves into the helper, while an active profile with a successor goes through the
 * configuration change service. Update status, menu and the switch event follow only once the
 * store has changed.
 */
#include "app/profiles/removal.h"

#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/profiles/texts.h"
#include "app/state/texts.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"

namespace velmoran::app::profiles {

namespace {

enum class Case { NotFound, Inactive, ActiveWithOthers, ActiveAndLast };

// An unset active profile differs from every id, so an existing profile is then Inactive. With
// profiles a and b and a active, a gives ActiveWithOthers and b gives Inactive; with a alone, a
// gives ActiveAndLast.
Case case_of(const core::StoreSchema& doc, const std::string& id) {
  if (!core::find_profile(doc.profiles, id)) return Case::NotFound;
  if (doc.active_profile != id) return Case::Inactive;
  return doc.profiles.size() > 1 ? Case::ActiveWithOthers : Case::ActiveAndLast;
}

// The payload is a JSON string, quotes included; an empty id tells the page that no profile is
// active.
void emit_switched(Context& ctx, const std::string& id) {
  ctx.events.emit(ipc::events::kProfileSwitched, nlohmann::json(id).dump());
}

[[nodiscard]] Result<void> remove_from(core::StoreSchema& doc, const std::string& id) {
  return with_outside_words(core::remove_profile_from_store(doc, id));
}

// Sets the change-in-progress mark for the duration of a change that may touch the engine.
struct ChangingMark {
  explicit ChangingMark(state::ConfigChangeService& changes) : changes(changes) { changes.set_changing(true); }
  ~ChangingMark() { clear(); }
  void clear() { changes.set_changing(false); }
  state::ConfigChangeService& changes;
};

// Takes over the caller's lock, so the profile can't become active through a locked change between
// the decision and the commit. The lock is released before the menu is refreshed.
[[nodiscard]] Result<void> remove_inactive(Context& ctx, state::ConfigChangeService::Lock config,
                                           const std::string& id) {
  const auto committed = ctx.store.commit([&](core::StoreSchema& doc) { return remove_from(doc, id); });
  config.unlock();
  if (!committed) return committed;
  ctx.update_status.forget(id);
  ctx.events.refresh_status_menu();
  return {};
}

[[nodiscard]] Result<void> remove_last(Context& ctx, state::ConfigChangeService::Lock config, const std::string& id) {
  // Being a local, the mark is cleared before the lock parameter is released, on the early returns
  // too.
  ChangingMark mark(ctx.changes);
  ctx.changes.count_revision();
  // Read once before the stop, because afterwards the state no longer tells whether there is an
  // engine to bring back or a proxy to undo.
  const engine::CoreStatus::State state = ctx.app.engine_status().state;
  const bool was_running = state == engine::CoreStatus::State::Starting || state == engine::CoreStatus::State::Running;
  // An unconfirmed stop ends the removal while the store is still untouched, so the profile stays.
  if (was_running && !ctx.app.stop_core()) return fail(texts::previous_core_running());

  const auto committed = ctx.store.commit([&](core::StoreSchema& doc) { return remove_from(doc, id); });
  if (!committed) {
    if (was_running) {
      // The engine was stopped for nothing: it runs again, or no system proxy points at it.
      // The commit's failure is the answer; a failed restore on top of it is left to the status events.
      if (!ctx.app.start_core()) (void)ctx.app.restore_network_proxy();
      ctx.events.emit(ipc::events::kCoreStatus, ctx.app.engine_status().to_json());
      ctx.events.refresh_status_menu();
    }
    return committed;
  }
  // The profile is gone from the store by now, so a proxy failure can't undo the removal. It is
  // held back until the events are out and then returned.
  std::optional<core::Message> cleanup_failure;
  // A recorded port means a proxy setting may be left over even though the engine wasn't running.
  if (was_running || ctx.app.recorded_sysproxy_port()) {
    if (auto r = ctx.app.restore_network_proxy(); !r) cleanup_failure = r.error();
  }
  mark.clear();
  config.unlock();
  ctx.update_status.forget(id);
  ctx.events.refresh_status_menu();
  emit_switched(ctx, "");
  if (cleanup_failure) return fail(texts::removed_but_restore_failed(*cleanup_failure));
  return {};
}

}  // namespace

[[nodiscard]] Result<void> remove_profile(Context& ctx, const std::string& id) {
  while (true) {
    auto config = ctx.changes.lock();
    if (ctx.changes.phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
    const Case c = ctx.store.read([&](const core::Store& s) { return case_of(s.schema, id); });
    switch (c) {
      case Case::NotFound: return fail(texts::profile_id_not_found(id));
      case Case::Inactive: return remove_inactive(ctx, std::move(config), id);
      case Case::ActiveAndLast: return remove_last(ctx, std::move(config), id);
      case Case::ActiveWithOthers: break;
    }
    // From here on the decision can go stale, which is why the change below sorts the profile
    // again.
    config.unlock();

    // The change may be applied to a document that others changed since the decision: the case is
    // checked again each time, and the profile chosen at the first application stays the target.
    std::optional<std::string> target;
    bool retry = false;
    auto change = [&](core::StoreSchema& doc) -> Result<void> {
      switch (case_of(doc, id)) {
        case Case::NotFound: return fail(texts::profile_id_not_found(id));
        case Case::ActiveWithOthers: break;
        // The profile is now inactive or the last one, which needs another path. The empty message
        // never reaches the caller, since `retry` is looked at before the outcome and starts the
        // loop again.
        default: retry = true; return fail(core::Message());
      }
      if (auto r = remove_from(doc, id); !r) return r;
      // Suppose a is active and its removal makes b active: b becomes the target. If the change is
      // applied again to a document where c now comes first, b is still chosen; if b has gone, the
      // change fails rather than pick another.
      if (target) {
        if (!core::find_profile(doc.profiles, *target)) return fail(texts::switch_target_vanished());
        doc.active_profile = *target;
      } else {
        target = doc.active_profile;
      }
      return {};
    };
    auto outcome = ctx.changes.run(change);
    if (retry) continue;
    if (!outcome) return outcome;
    ctx.update_status.forget(id);
    ctx.events.refresh_status_menu();
    emit_switched(ctx, ctx.store.read([](const core::Store& s) { return s.schema.active_profile.value_or(""); }));
    return {};
  }
}

[[nodiscard]] Result<void> switch_active_profile(Context& ctx, const std::string& id) {
  // The error returns before any event, so the page hears of a switch only when the change went
  // through.
  auto outcome = ctx.changes.run(
      [&](core::StoreSchema& doc) -> Result<void> { return with_outside_words(core::select_active_profile(doc, id)); });
  if (!outcome) return outcome;
  ctx.events.refresh_status_menu();
  emit_switched(ctx, id);
  return {};
}

}  // namespace velmoran::app::profiles
