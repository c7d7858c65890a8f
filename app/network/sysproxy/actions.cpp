#include "app/network/sysproxy/actions.h"

#include <sys/stat.h>

#include <optional>
#include <variant>

#include <fmt/core.h>

#include "app/engine/texts.h"
#include "app/state/texts.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/inspection.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"
#include "core/notices/publish.h"
#include "core/sysproxy/bypass.h"

namespace velmoran::app::sysproxy {

namespace cs = core::sysproxy;
using State = engine::CoreStatus::State;

namespace {

// "; rollback incomplete: {}" with the rollback's errors, or nothing when there were none.
core::Message rollback_suffix(std::vector<core::Message> errors) {
  if (errors.empty()) return {};
  return rollback_incomplete_text(core::Message::list(std::move(errors), texts::failure_separator));
}

// The failure followed by what its rollback could not undo.
core::Message with_rollback(core::Message failure, std::vector<core::Message> rollback) {
  return core::Message::list({std::move(failure), rollback_suffix(std::move(rollback))}, core::kNoSeparator);
}

// The services a mismatch lists: those pointing fully, then those pointing partly at the port.
std::vector<std::string> listed_services(const InspectionPartial& lists) {
  std::vector<std::string> out = lists.configured;
  out.insert(out.end(), lists.partial.begin(), lists.partial.end());
  return out;
}

SnapshotMap covered_by(const cs::Journal& journal, const std::vector<std::string>& services) {
  SnapshotMap map;
  for (const auto& service : services)
    if (auto it = journal.snapshot.find(service); it != journal.snapshot.end()) map.insert(*it);
  return map;
}

Result<> switch_off_listed(const std::vector<std::string>& services) {
  if (services.empty()) return {};
  return switch_off_service_proxies(services);
}

// The preconditions both diagnosis actions share after the configuration-change lock: the
// settings, the premise, the takeover lock with the exiting test, and the inspection.
struct Premise {
  TakeoverMediator::EngineSettings settings;
  bool was_enabled = false;
};

// Take-back: the disable action with TUN off, for the services that a mismatch lists.
Result<> take_back(SysproxyController& sp, std::uint16_t mixed_port, const std::vector<std::string>& listed) {
  bump_takeover_revision();
  const bool journal_exists = core::fs::path_exists(sp.journal_path());
  if (!sp.enabled_port() && !journal_exists) return switch_off_listed(listed);
  if (journal_exists) {
    auto journal = read_sysproxy_journal_file(sp.journal_path());
    if (!journal) return fail(unreadable_journal_text());
    if (journal->port == mixed_port) {
      if (auto r = restore_and_verify_snapshot(covered_by(*journal, listed)); !r) return r;
    }
  }
  if (auto r = restore_system_proxy(sp); !r) return r;
  // What the restore left pointing at the mixed port, with no automatic configuration, goes off.
  std::vector<std::string> held;
  for (const auto& service : listed) {
    auto live = read_service_snapshot(service);
    if (!live) return std::unexpected(std::move(live.error()));
    const bool any = live->web || live->secure || live->socks;
    bool all_ours = true;
    for (const auto* e : {&live->web, &live->secure, &live->socks})
      if (*e && !core::sysproxy::is_own_endpoint(*e, mixed_port)) all_ours = false;
    if (!any || !all_ours) continue;
    auto automatic = read_auto_proxy_state(service, *live);
    if (!automatic) return std::unexpected(std::move(automatic.error()));
    if (!*automatic) held.push_back(service);
  }
  return switch_off_listed(held);
}

// The TUN fold: the disable action with TUN on while the application's system proxy is off. The
// user's settings from the journal go into the TUN journal instead of back onto the services.
Result<> tun_fold(SysproxyController& sp, const std::vector<std::string>& listed) {
  bump_takeover_revision();
  std::optional<cs::Journal> journal;
  if (core::fs::path_exists(sp.journal_path())) {
    journal = read_sysproxy_journal_file(sp.journal_path());
    if (!journal) return fail(unreadable_journal_text());
  }
  SnapshotMap before;
  for (const auto& service : listed) {
    auto live = read_service_snapshot(service);
    if (!live) return std::unexpected(std::move(live.error()));
    before.insert_or_assign(service, std::move(*live));
  }
  const fs::path tun = sp.tun_journal_path();
  bool wrote_tun = false;
  bool records_a_proxy = false;
  if (journal)
    for (const auto& [_, saved] : journal->snapshot)
      records_a_proxy = records_a_proxy || saved.web || saved.secure || saved.socks;
  if (journal && records_a_proxy && !core::fs::path_exists(tun)) {
    cs::SuspendedSysProxy record;
    record.snapshot = journal->snapshot;
    auto bytes = with_outside_words(cs::write_tun_proxy_journal(record));
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto written = core::fs::write_file_atomic(tun, *bytes); !written)
      return fail(texts::tun_journal_save_failed(written.error().to_string()));
    wrote_tun = true;
  }
  Result<> done = switch_off_listed(listed);
  if (done) {
    if (auto removed = core::fs::remove_file(sp.journal_path());
        !removed && removed.error().kind != core::IoErrorKind::NotFound)
      done = fail(texts::journal_cleanup_failed(removed.error().to_string()));
  }
  if (done) return {};
  std::vector<core::Message> rollback;
  if (!before.empty()) {
    if (auto r = restore_and_verify_snapshot(before); !r) rollback.push_back(std::move(r.error()));
  }
  if (wrote_tun) {
    if (auto removed = core::fs::remove_file(tun); !removed && removed.error().kind != core::IoErrorKind::NotFound)
      rollback.push_back(texts::tun_journal_cleanup_failed(removed.error().to_string()));
  }
  return fail(with_rollback(std::move(done.error()), std::move(rollback)));
}

Result<> disable_by_outcome(SysproxyController& sp, const Premise& p, const ServiceProxyInspection& outcome) {
  const bool tun = p.settings.tun_enable;
  const std::uint16_t port = p.settings.mixed_port;
  if (std::holds_alternative<InspectionConfigured>(outcome) || std::holds_alternative<InspectionConflicting>(outcome))
    return fail(texts::settings_changed_check_owner());
  const bool enabled = sp.enabled_port().has_value();
  const bool journal_exists = core::fs::path_exists(sp.journal_path());
  if (std::holds_alternative<InspectionOff>(outcome)) {
    if (!tun) return enabled || journal_exists ? restore_system_proxy(sp) : Result<>{};
    if (enabled) return disable_system_proxy_under_tun(sp);
    return journal_exists ? tun_fold(sp, {}) : Result<>{};
  }
  const auto listed = listed_services(std::get<InspectionPartial>(outcome));
  if (!tun) return take_back(sp, port, listed);
  if (enabled) return disable_system_proxy_under_tun(sp);
  return tun_fold(sp, listed);
}

// An entry for a service that the journal does not cover yet: its settings now, without the
// proxies that point at the mixed port (those are ours, not the user's).
ServiceSnapshot merged_entry(const ServiceSnapshot& live, std::uint16_t port) {
  ServiceSnapshot entry = live;
  bool dropped = false;
  for (auto* e : {&entry.web, &entry.secure, &entry.socks})
    if (core::sysproxy::is_own_endpoint(*e, port)) {
      e->reset();
      dropped = true;
    }
  if (dropped) {
    entry.windows.reset();
    if (!entry.web && !entry.secure && !entry.socks) entry.bypass.reset();
  }
  return entry;
}

// The enable action for a mismatch: some services point at the mixed port and some do not.
Result<> enable_mismatch(TakeoverContext& ctx, std::uint16_t port, const std::vector<std::string>& listed) {
  SysproxyController& sp = ctx.sysproxy;
  bump_takeover_revision();
  if (!core::fs::path_exists(sp.journal_path())) {
    if (auto r = switch_off_listed(listed); !r) return r;
    return apply_system_proxy_verified(sp, port, true);
  }
  auto raw = core::sysproxy::read_journal_file(sp.journal_path());
  auto journal = read_sysproxy_journal_file(sp.journal_path());
  if (!journal) return fail(unreadable_journal_text());

  if (journal->port != port || journal->snapshot.empty()) {
    // The journal holds the user's settings from before an enable on another port. It is
    // applied, never dropped: the listed services it covers get their saved settings back, the
    // others lose our proxy, and the restore puts back the rest and removes the journal. The
    // enable that follows then records the user's settings afresh (and refuses when those hold
    // a proxy of the user's own).
    const SnapshotMap covered = covered_by(*journal, listed);
    std::vector<std::string> uncovered;
    for (const auto& service : listed)
      if (!covered.contains(service)) uncovered.push_back(service);
    if (auto r = restore_and_verify_snapshot(covered); !r) return r;
    if (auto r = switch_off_listed(uncovered); !r) return r;
    if (auto r = restore_system_proxy(sp); !r) return r;
    return apply_system_proxy_verified(sp, port, true);
  }

  // Merge into the journal: the settings the user had before the first enable survive.
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  const auto backed = select_takeover_services(*services);
  std::vector<std::string> set_aside;
  for (const auto& service : listed)
    if (std::find(backed.begin(), backed.end(), service) == backed.end()) set_aside.push_back(service);
  SnapshotMap before;
  cs::Journal merged = *journal;
  for (const auto& service : backed) {
    auto live = read_service_snapshot(service);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!merged.snapshot.contains(service)) merged.snapshot.emplace(service, merged_entry(*live, port));
    before.insert_or_assign(service, std::move(*live));
  }
  if (auto written = write_sysproxy_journal(sp, port, merged.snapshot); !written) return written;

  Result<> done = apply_proxy_settings(backed, port, sp.user_bypass_entries());
  if (done) done = switch_off_listed(set_aside);
  if (done) {
    if (auto refusal = preparing_to_exit_refusal(sp)) done = std::unexpected(std::move(*refusal));
  }
  if (done) {
    sp.set_enabled_port(port);
    return {};
  }
  std::vector<core::Message> rollback;
  if (auto restored = restore_and_verify_snapshot(before); !restored) {
    rollback.push_back(std::move(restored.error()));
  } else if (raw) {
    if (auto written = core::fs::write_file_atomic(sp.journal_path(), *raw); !written)
      rollback.push_back(texts::journal_restore_failed(written.error().to_string()));
  }
  return fail(with_rollback(std::move(done.error()), std::move(rollback)));
}

Result<> enable_by_outcome(TakeoverContext& ctx, std::uint16_t port, const ServiceProxyInspection& outcome) {
  if (std::holds_alternative<InspectionConfigured>(outcome)) return {};
  if (std::holds_alternative<InspectionConflicting>(outcome)) return fail(texts::settings_changed_check_owner());
  if (std::holds_alternative<InspectionOff>(outcome)) return apply_system_proxy_verified(ctx.sysproxy, port, true);
  return enable_mismatch(ctx, port, listed_services(std::get<InspectionPartial>(outcome)));
}

// The frame of both diagnosis actions: whatever the action gave, the status event, the status
// menu and the result notice follow.
Result<> diagnosis_frame(TakeoverContext& ctx, Result<> result) {
  emit_sysproxy_status(ctx.events, ctx.sysproxy.status());
  ctx.app.refresh_status_menu();
  ctx.notices.publish_result("diagnostics-proxy", "tray.proxy",
                             result ? std::nullopt : std::optional<std::string>(localized(result.error())));
  return result;
}

// Whether the failure is the engine's "not installed" (compared in words: the engine's start may
// hand its failure on in either shape).
bool engine_missing(const core::Message& failure) {
  const std::string words = localized(failure);
  return words == localized(engine::texts::not_installed("mihomo")) ||
         words == localized(engine::texts::not_installed("sing-box"));
}

}  // namespace

Result<> diagnosis_disable_sysproxy(TakeoverContext& ctx) {
  auto body = [&]() -> Result<> {
    const auto config = ctx.changes.lock();
    if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());
    Premise p{ctx.app.engine_settings()};
    const State engine = ctx.app.engine_state();
    const bool premise = p.settings.tun_enable ? engine == State::Running && ctx.app.tun_capture_state(true) == "ready"
                                               : engine != State::Running;
    if (!premise) return fail(texts::takeover_changed());
    std::lock_guard takeover(ctx.sysproxy.takeover_lock);
    if (preparing_to_exit_refusal(ctx.sysproxy)) return fail(texts::exiting_not_enabled());
    auto outcome = inspect_network_services_proxy(p.settings.mixed_port);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return disable_by_outcome(ctx.sysproxy, p, *outcome);
  };
  return diagnosis_frame(ctx, body());
}

Result<> diagnosis_enable_sysproxy(TakeoverContext& ctx) {
  auto body = [&]() -> Result<> {
    const auto config = ctx.changes.lock();
    if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());
    const auto settings = ctx.app.engine_settings();
    if (settings.tun_enable || ctx.app.engine_state() != State::Running) return fail(texts::takeover_changed());
    const bool was_enabled = ctx.sysproxy.enabled_port().has_value();
    Result<> result;
    {
      std::lock_guard takeover(ctx.sysproxy.takeover_lock);
      if (preparing_to_exit_refusal(ctx.sysproxy)) return fail(texts::exiting_not_enabled());
      auto outcome = inspect_network_services_proxy(settings.mixed_port);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      result = enable_by_outcome(ctx, settings.mixed_port, *outcome);
    }
    // The engine may have stopped while the services were being pointed at it.
    if (!result || was_enabled || !ctx.sysproxy.enabled_port()) return result;
    if (ctx.app.engine_state() == State::Running) return result;
    if (auto restored = restore_system_proxy_locked(ctx.sysproxy); !restored)
      return fail(texts::core_stopped_restore_failed(restored.error()));
    return fail(texts::core_stopped_restored());
  };
  return diagnosis_frame(ctx, body());
}

Result<> apply_proxy_bypass(SysproxyController& sp, const std::vector<std::string>& entries) {
  std::lock_guard takeover(sp.takeover_lock);
  if (auto refusal = preparing_to_exit_refusal(sp)) return std::unexpected(std::move(*refusal));
  const auto port = sp.enabled_port();
  if (!port) {
    sp.set_user_bypass(entries);
    return {};
  }
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  std::vector<std::string> affected;
  SnapshotMap before;
  for (const auto& service : *services) {
    auto live = read_service_snapshot(service);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!(core::sysproxy::is_own_endpoint(live->web, *port) && core::sysproxy::is_own_endpoint(live->secure, *port) &&
          core::sysproxy::is_own_endpoint(live->socks, *port)))
      continue;
    auto automatic = read_auto_proxy_state(service, *live);
    if (!automatic) return std::unexpected(std::move(automatic.error()));
    if (*automatic) continue;
    affected.push_back(service);
    before.insert_or_assign(service, std::move(*live));
  }
  if (affected.empty()) {
    sp.set_user_bypass(entries);
    return {};
  }
  bump_takeover_revision();
  Result<> applied = apply_proxy_settings(affected, *port, entries);
  if (applied) {
    if (auto refusal = preparing_to_exit_refusal(sp)) applied = std::unexpected(std::move(*refusal));
  }
  if (applied) {
    sp.set_user_bypass(entries);
    return {};
  }
  core::Message suffix;
  if (auto restored = restore_and_verify_snapshot(before); !restored)
    suffix = rollback_incomplete_text(restored.error());
  return fail(texts::bypass_update_failed(applied.error(), suffix));
}

[[nodiscard]] Result<std::vector<std::string>> set_proxy_bypass(TakeoverContext& ctx,
                                                                const std::vector<std::string>& entries) {
  auto normalized = cs::validate_proxy_bypass_list(entries);
  if (!normalized) return fail(normalized.error());
  const auto config = ctx.changes.lock();
  if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  const auto old = ctx.app.stored_bypass();
  // Sending the list that is stored and live again changes nothing; when the live copy differs
  // from the stored list (a save whose rollback could not re-apply the old list), the same list
  // is applied and saved again, which brings the two together.
  if (*normalized == old && *normalized == ctx.sysproxy.user_bypass_entries()) return *normalized;
  if (auto applied = apply_proxy_bypass(ctx.sysproxy, *normalized); !applied)
    return std::unexpected(std::move(applied.error()));
  auto saved = ctx.app.save_bypass(*normalized);
  if (saved) return *normalized;
  if (auto back = apply_proxy_bypass(ctx.sysproxy, old); !back)
    return fail(texts::bypass_rollback_failed(saved.error(), back.error()));
  return std::unexpected(std::move(saved.error()));
}

Result<> toggle_system_proxy(TakeoverContext& ctx) {
  if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  if (!ctx.sysproxy.enabled_port() && ctx.app.engine_state() != State::Running) {
    if (auto started = ctx.app.start_engine_and_wait(); !started) return started;
  }
  const auto config = ctx.changes.lock();
  if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  const bool enabled = ctx.sysproxy.enabled_port().has_value();
  const auto settings = ctx.app.engine_settings();
  auto disable = [&]() -> Result<> {
    return settings.tun_enable ? disable_system_proxy_under_tun_locked(ctx.sysproxy)
                               : restore_system_proxy_locked(ctx.sysproxy);
  };
  if (enabled) return disable();
  if (ctx.app.engine_state() != State::Running) return fail(texts::core_not_running());
  Result<> on = settings.tun_enable ? enable_system_proxy_with_takeover(ctx.sysproxy, settings.mixed_port)
                                    : enable_system_proxy(ctx.sysproxy, settings.mixed_port);
  if (!on) return on;
  if (ctx.app.engine_state() == State::Running) return {};
  // The engine stopped while the services were being pointed at it.
  if (auto undone = disable(); !undone) return fail(texts::stopped_during_authorization_restore_failed(undone.error()));
  return fail(texts::stopped_during_authorization());
}

void core_missing_notice(const notifications::Publisher& notices, const std::string& source, const Result<>& result) {
  if (result) {
    notices.publish_result(source, "tray.proxy", std::nullopt);
    return;
  }
  if (engine_missing(result.error())) {
    auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "core.missing", source);
    n.details = localized(result.error());
    n.actions = {core::notices::NoticeAction::Settings};
    notices.publish(std::move(n));
    return;
  }
  notices.publish_result(source, "tray.proxy", localized(result.error()));
}

Result<> sysproxy_toggle_command(TakeoverContext& ctx) {
  ctx.notices.publish(core::notices::new_notice(core::notices::NoticeKind::Progress, "tray.proxy", "system-proxy"));
  Result<> result = toggle_system_proxy(ctx);
  emit_sysproxy_status(ctx.events, ctx.sysproxy.status());
  ctx.app.refresh_status_menu();
  core_missing_notice(ctx.notices, "system-proxy", result);
  return result;
}

std::string terminal_proxy_command(std::uint16_t port) {
  return fmt::format(
      "export https_proxy=http://127.0.0.1:{0} http_proxy=http://127.0.0.1:{0} all_proxy=socks5://127.0.0.1:{0}", port);
}

}  // namespace velmoran::app::sysproxy
