#include "app/profiles/removal.h"

#include <nlohmann/json.hpp>

#include "app/profiles/texts.h"
#include "app/settings/language/message_language.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"

namespace velmoran::app::profiles {

namespace {

enum class Case { NotFound, Inactive, ActiveWithOthers, ActiveAndLast };

Case case_of(const core::StoreSchema& doc, const std::string& id) {
  if (!core::find_profile(doc.profiles, id)) return Case::NotFound;
  if (doc.active_profile != id) return Case::Inactive;
  return doc.profiles.size() > 1 ? Case::ActiveWithOthers : Case::ActiveAndLast;
}

void emit_switched(Context& ctx, const std::string& id) {
  (void)ctx.events.emit("profile://switched", nlohmann::json(id).dump());
}

std::expected<void, core::Message> remove_from(core::StoreSchema& doc, const std::string& id) {
  if (auto r = core::remove_profile_from_store(doc, id); !r) return std::unexpected(core::Message::verbatim(r.error()));
  return {};
}

// Sets the change-in-progress mark for the duration of a change that may touch the engine.
struct ChangingMark {
  explicit ChangingMark(std::atomic<bool>& mark) : mark(mark) { mark.store(true, std::memory_order_release); }
  ~ChangingMark() { clear(); }
  void clear() { mark.store(false, std::memory_order_release); }
  std::atomic<bool>& mark;
};

std::expected<void, std::string> remove_inactive(Context& ctx, std::unique_lock<std::mutex> config,
                                                 const std::string& id) {
  std::expected<void, core::Message> committed;
  {
    std::lock_guard store(ctx.store_mu);
    committed =
        core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& doc) { return remove_from(doc, id); });
  }
  config.unlock();
  if (!committed) return std::unexpected(localized(committed.error()));
  ctx.update_status.forget(id);
  ctx.app.refresh_tray_menu();
  return {};
}

std::expected<void, std::string> remove_last(Context& ctx, std::unique_lock<std::mutex> config, const std::string& id) {
  ChangingMark mark(ctx.config_changing);
  ctx.config_revision.fetch_add(1, std::memory_order_acq_rel);
  const engine::CoreStatus::State state = ctx.app.engine_state();
  const bool was_running = state == engine::CoreStatus::State::Starting || state == engine::CoreStatus::State::Running;
  if (was_running && !ctx.app.stop_core()) return std::unexpected(localized(texts::previous_core_running()));

  std::expected<void, core::Message> committed;
  {
    std::lock_guard store(ctx.store_mu);
    committed =
        core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& doc) { return remove_from(doc, id); });
  }
  if (!committed) {
    if (was_running) {
      // The engine was stopped for nothing: it runs again, or no system proxy points at it.
      if (!ctx.app.start_core()) {
        (void)ctx.app.tun_cleanup_report();
        ctx.app.emit_sysproxy_status();
      }
      ctx.app.emit_core_status();
      ctx.app.refresh_tray_menu();
    }
    return std::unexpected(localized(committed.error()));
  }
  std::optional<std::string> cleanup_failure;
  if (was_running || ctx.app.recorded_sysproxy_port()) {
    if (auto r = ctx.app.tun_cleanup_report(); !r) cleanup_failure = r.error();
    ctx.app.emit_sysproxy_status();
  }
  mark.clear();
  config.unlock();
  ctx.update_status.forget(id);
  ctx.app.refresh_tray_menu();
  emit_switched(ctx, "");
  if (cleanup_failure) return std::unexpected(localized(texts::removed_but_restore_failed(*cleanup_failure)));
  return {};
}

}  // namespace

std::expected<void, std::string> remove_profile(Context& ctx, const std::string& id) {
  while (true) {
    std::unique_lock config(ctx.config_lock);
    if (ctx.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(engine::preparing_to_exit_text());
    Case c;
    {
      std::lock_guard store(ctx.store_mu);
      c = case_of(ctx.store.schema, id);
    }
    switch (c) {
      case Case::NotFound: return std::unexpected(localized(texts::profile_id_not_found(id)));
      case Case::Inactive: return remove_inactive(ctx, std::move(config), id);
      case Case::ActiveAndLast: return remove_last(ctx, std::move(config), id);
      case Case::ActiveWithOthers: break;
    }
    config.unlock();

    // The change may be applied to a document that others changed since the decision: the case is
    // checked again each time, and the profile chosen at the first application stays the target.
    std::optional<std::string> target;
    bool retry = false;
    auto change = [&](core::StoreSchema& doc) -> std::expected<void, std::string> {
      switch (case_of(doc, id)) {
        case Case::NotFound: return std::unexpected(localized(texts::profile_id_not_found(id)));
        case Case::ActiveWithOthers: break;
        default: retry = true; return std::unexpected(std::string());
      }
      if (auto r = core::remove_profile_from_store(doc, id); !r) return std::unexpected(r.error());
      if (target) {
        if (!core::find_profile(doc.profiles, *target))
          return std::unexpected(localized(texts::switch_target_vanished()));
        doc.active_profile = *target;
      } else {
        target = doc.active_profile;
      }
      return {};
    };
    auto outcome = ctx.transaction.run(change);
    if (retry) continue;
    if (!outcome) return outcome;
    ctx.update_status.forget(id);
    ctx.app.refresh_tray_menu();
    std::string active;
    {
      std::lock_guard store(ctx.store_mu);
      active = ctx.store.schema.active_profile.value_or("");
    }
    emit_switched(ctx, active);
    return {};
  }
}

std::expected<void, std::string> switch_active_profile(Context& ctx, const std::string& id) {
  auto outcome = ctx.transaction.run([&](core::StoreSchema& doc) -> std::expected<void, std::string> {
    if (auto r = core::select_active_profile(doc, id); !r) return std::unexpected(r.error());
    return {};
  });
  if (!outcome) return outcome;
  ctx.app.refresh_tray_menu();
  emit_switched(ctx, id);
  return {};
}

}  // namespace velmoran::app::profiles
