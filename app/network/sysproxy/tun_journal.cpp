/*
 * Moves proxy settings between the macOS network services and the TUN journal.
 * disable_system_proxy_under_tun saves them to the journal and then switches the services off;
 * apply_tun_proxy_journal brings them back and only then removes the journal, so they stay on disk
 * in between. The restore entry points differ in mode, gate and locking, and reach
 * apply_tun_proxy_journal through restore_from_file or with a record the caller holds. The
 * controller's enabled port changes last, so a failed call leaves it as it was.
 */
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/restore.h"
#include "app/platform/net/loopback.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"
#include "core/sysproxy/bypass.h"

namespace velmoran::app::sysproxy {

namespace cs = core::sysproxy;

namespace {

// Whether a service that differs from its saved settings is put back: when all three proxies are
// off (the suspension switched them off), or all three are the application's own proxy on the
// record's port. Anything else is the user's doing since, and stays.
bool may_restore(const ServiceSnapshot& live, const std::optional<std::uint16_t>& enabled_port) {
  // Only the three proxies count here: a service with all of them off qualifies even if its other
  // settings differ from the saved ones.
  if (!live.web && !live.secure && !live.socks) return true;
  // Without a recorded port no live proxy can be recognised as the application's own, so a service
  // with any proxy on is left alone.
  if (!enabled_port) return false;
  for (const auto* e : {&live.web, &live.secure, &live.socks})
    if (!*e || (*e)->host != core::sysproxy::kLoopbackHost || (*e)->port != *enabled_port) return false;
  return true;
}

// Reads, parses and applies in that order, so an unreadable or malformed journal is reported
// before any service is touched, and the file stays where it is.
[[nodiscard]] Result<> restore_from_file(SysproxyController& controller, bool pre_takeover, bool unattended = false) {
  auto bytes = core::sysproxy::read_journal_file(controller.tun_journal_path());
  if (!bytes) {
    if (bytes.error().kind == core::IoErrorKind::NotFound) return {};
    return fail(texts::tun_journal_unreadable(bytes.error().to_string()));
  }
  auto record = cs::read_tun_proxy_journal(*bytes);
  if (!record) return fail(texts::read_tun_journal_failed(record.error().to_string()));
  return apply_tun_proxy_journal(controller, *record, pre_takeover, unattended);
}

}  // namespace

// Port 0 gives false without a connection attempt. A refused connection and a timeout are not told
// apart.
bool loopback_port_accepts(std::uint16_t port) {
  return port != 0 && platform::net::connect_loopback_within(port, std::chrono::milliseconds(300)).has_value();
}

// An empty endpoint stays empty and one on another host passes through untried. The host is
// compared as text, so "localhost" is not probed.
std::optional<ProxyEndpoint> live_loopback_endpoint(const std::optional<ProxyEndpoint>& e) {
  if (!e || e->host != core::sysproxy::kLoopbackHost) return e;
  if (loopback_port_accepts(e->port)) return e;
  return std::nullopt;
}

// Fields other than the three endpoints are copied unchanged. The probes run one after another, so
// a service with three silent loopback ports can take about 900 ms.
ServiceSnapshot prune_dead_loopback_proxies(const ServiceSnapshot& saved) {
  ServiceSnapshot out = saved;
  out.web = live_loopback_endpoint(saved.web);
  out.secure = live_loopback_endpoint(saved.secure);
  out.socks = live_loopback_endpoint(saved.socks);
  return out;
}

[[nodiscard]] Result<> apply_tun_proxy_journal(SysproxyController& controller, const SuspendedSysProxy& record,
                                               bool pre_takeover, bool unattended) {
  bump_takeover_revision();
  // A record without a port falls back to the as-suspended mode even when pre-takeover was asked
  // for, so its own snapshot is used.
  const bool pre = pre_takeover && record.enabled_port.has_value();
  SnapshotMap to_restore;
  if (pre) {
    // Both checks on the embedded journal come before the loop, so a bad record fails with no
    // service changed.
    if (!record.journal) return fail(texts::tun_recovery_journal_missing_snapshot());
    auto original = cs::read_sysproxy_journal(*record.journal);
    if (!original) return fail(texts::snapshot_read_failed(original.error().to_string()));
    to_restore = std::move(original->snapshot);
  } else {
    to_restore = record.snapshot;
  }

  std::vector<core::Message> issues;
  for (const auto& [service, saved] : to_restore) {
    // A refused snapshot is reported and its service is neither read nor written; the other
    // services still get their turn.
    if (auto refusal = cs::snapshot_refusal(service, saved)) {
      issues.push_back(std::move(*refusal));
      continue;
    }
    auto live = read_service_snapshot(service);
    if (!live) {
      issues.push_back(texts::service_failure(service, live.error()));
      continue;
    }
    // Neither skip is an issue: a service that keeps the user's newer settings does not stop the
    // journal from being removed at the end.
    if (*live == saved || !may_restore(*live, record.enabled_port)) continue;
    if (unattended) {
      // Pruning applies only to what is written; the comparison above uses the saved settings in
      // full.
      if (auto r = run_sysproxy_script(restore_snapshot_commands(service, prune_dead_loopback_proxies(saved)), true);
          !r)
        issues.push_back(texts::service_failure(service, r.error()));
      continue;
    }
    if (auto r = restore_service(service, saved); !r) issues.push_back(texts::service_failure(service, r.error()));
  }
  // Any issue ends the call with both journals and the port untouched. On a later attempt,
  // services already back equal their saved settings and are skipped.
  if (!issues.empty()) return fail(core::Message::list(std::move(issues), texts::service_separator));

  // The services are back. The files are settled before the port; the TUN journal's removal is
  // the step that may still fail, so what comes before it is undone when it does.
  const fs::path& journal = controller.journal_path();
  const fs::path tun = controller.tun_journal_path();
  const auto remove_tun = [&]() -> Result<> {
    if (auto removed = core::fs::remove_file(tun); !removed)
      return fail(texts::remove_tun_journal_failed(removed.error().to_string()));
    return {};
  };
  if (pre) {
    // The TUN journal goes first: if it cannot be removed, the system proxy journal and the port
    // are still as they were.
    if (auto r = remove_tun(); !r) return r;
    (void)core::fs::remove_file(journal);
    controller.set_enabled_port(std::nullopt);
    return {};
  }
  // With no embedded journal in the record there is none to put back, so one on disk is removed
  // too, again only after the TUN journal is gone.
  if (!record.journal) {
    if (auto r = remove_tun(); !r) return r;
    (void)core::fs::remove_file(journal);
    controller.set_enabled_port(record.enabled_port);
    return {};
  }
  // The current bytes are read before the overwrite because the undo below needs them if the TUN
  // journal cannot be removed.
  auto previous = core::sysproxy::read_journal_file(journal);
  if (auto written = core::fs::write_file_atomic(journal, *record.journal); !written)
    return fail(texts::put_back_journal_failed(written.error().to_string()));
  if (auto r = remove_tun(); !r) {
    if (previous)
      (void)core::fs::write_file_atomic(journal, *previous);
    else
      (void)core::fs::remove_file(journal);
    return r;
  }
  controller.set_enabled_port(record.enabled_port);
  return {};
}

// Looks only for the file and does not parse it; any stat failure counts as absent.
bool tun_proxy_journal_exists(const SysproxyController& controller) {
  struct stat st{};
  return ::stat(controller.tun_journal_path().c_str(), &st) == 0;
}

[[nodiscard]] Result<> restore_tun_proxy_journal_pre_takeover(SysproxyController& controller) {
  return restore_from_file(controller, true);
}

[[nodiscard]] Result<> restore_tun_proxy_journal_for_exit(SysproxyController& controller) {
  return restore_from_file(controller, true, true);
}

[[nodiscard]] Result<> restore_tun_proxy_journal_locked(SysproxyController& controller) {
  std::lock_guard lock(controller.takeover_lock);
  return restore_tun_proxy_journal_pre_takeover(controller);
}

[[nodiscard]] Result<> restore_tun_proxy_journal_if_proxy_off(SysproxyController& controller) {
  if (controller.enabled_port()) return {};
  return restore_from_file(controller, false);
}

// The lock spans both the enabled-port check and the restore, so no other holder can turn the
// system proxy on between them.
[[nodiscard]] Result<> restore_tun_journal_after_tun_off(SysproxyController& controller) {
  std::lock_guard lock(controller.takeover_lock);
  return restore_tun_proxy_journal_if_proxy_off(controller);
}

// Works from the record in hand, without reading the journal file and without the enabled-port
// gate of the restore after TUN.
[[nodiscard]] Result<> undo_tun_suspension(SysproxyController& controller, const SuspendedSysProxy& record) {
  std::lock_guard lock(controller.takeover_lock);
  return apply_tun_proxy_journal(controller, record, false);
}

[[nodiscard]] Result<> disable_system_proxy_under_tun(SysproxyController& controller) {
  bump_takeover_revision();
  // With the system proxy already off this succeeds and writes nothing.
  if (!controller.enabled_port()) return {};
  auto journal = read_sysproxy_journal_file(controller.journal_path());
  if (!journal) return fail(unreadable_journal_text());
  const fs::path tun = controller.tun_journal_path();
  bool tun_exists = true;
  // Only a missing file means that no journal exists. Any other read error stops here, since
  // writing a new record could replace settings saved earlier.
  if (auto existing = core::sysproxy::read_journal_file(tun); !existing) {
    if (existing.error().kind != core::IoErrorKind::NotFound)
      return fail(texts::tun_journal_unreadable(existing.error().to_string()));
    tun_exists = false;
  }
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  // Holds every listed service as it is now, both for the record and for the rollback. One
  // unreadable service ends the call before anything has changed.
  SnapshotMap current;
  for (const auto& service : *services) {
    auto snapshot = read_service_snapshot(service);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    current.insert_or_assign(service, std::move(*snapshot));
  }

  bool wrote_tun = false;
  if (!tun_exists) {
    // Port and embedded journal stay unset, so applying this record uses its own snapshot in
    // either mode and ends with the system proxy off.
    SuspendedSysProxy record;
    record.snapshot = journal->snapshot;
    // Every listed service is switched off below, also those the enable did not take over (a
    // tunnel service with a proxy of the user's): their settings go into the record as well, so
    // that the end of TUN puts them back. What points at our port there is not the user's.
    for (const auto& [service, snapshot] : current) {
      // Taken from the live snapshot for every service, hence before the check that skips those
      // the recovery journal already covers.
      if (snapshot.windows) record.windows_suspended_from.emplace(service, *snapshot.windows);
      if (record.snapshot.contains(service)) continue;
      ServiceSnapshot own = snapshot;
      // Endpoints are cleared one by one: a service with web on our port and SOCKS on
      // corp.example:1080 is recorded with web off and SOCKS kept.
      for (auto* e : {&own.web, &own.secure, &own.socks})
        if (*e && (*e)->host == core::sysproxy::kLoopbackHost && (*e)->port == journal->port) e->reset();
      record.snapshot.emplace(service, std::move(own));
    }
    auto bytes = with_outside_words(cs::write_tun_proxy_journal(record));
    if (!bytes) return fail(std::move(bytes.error()));
    // Written before the switch-off, so a failed save returns while the services still have their
    // proxies.
    if (auto written = core::fs::write_file_atomic(tun, *bytes); !written)
      return fail(texts::tun_journal_save_failed(written.error().to_string()));
    wrote_tun = true;
  }

  Result<> done = switch_off_service_proxies(*services);
  if (done) {
    // A recovery journal that is already gone counts as removed.
    if (auto removed = core::fs::remove_file(controller.journal_path());
        !removed && removed.error().kind != core::IoErrorKind::NotFound)
      done = fail(texts::journal_cleanup_failed(removed.error().to_string()));
  }
  if (done) {
    controller.set_enabled_port(std::nullopt);
    return {};
  }
  core::Message suffix;
  // The TUN journal is dropped only if this call wrote it and the services are verified back.
  // After an incomplete rollback it stays, as it holds the settings still to be restored.
  if (auto rolled_back = restore_and_verify_snapshot(current); rolled_back) {
    if (wrote_tun) (void)core::fs::remove_file(tun);
  } else {
    suffix = rollback_incomplete_text(rolled_back.error());
  }
  return fail(texts::disable_failed(done.error(), suffix));
}

[[nodiscard]] Result<> disable_system_proxy_under_tun_locked(SysproxyController& controller) {
  std::lock_guard lock(controller.takeover_lock);
  return disable_system_proxy_under_tun(controller);
}

}  // namespace velmoran::app::sysproxy
