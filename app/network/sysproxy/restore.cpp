#include "app/network/sysproxy/restore.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/texts.h"
#include "app/platform/log/log.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"
#include "core/sysproxy/bypass.h"

namespace velmoran::app::sysproxy {

core::Message unreadable_journal_text() { return texts::journal_unreadable(); }

std::optional<Journal> read_sysproxy_journal_file(const fs::path& path) {
  auto bytes = core::sysproxy::read_journal_file(path);
  if (!bytes) return std::nullopt;
  return core::sysproxy::read_recovery_journal(*bytes);
}

bool carries_our_proxy(const ServiceSnapshot& live, std::uint16_t port, const ServiceSnapshot* saved) {
  bool any_ours = false;
  for (auto member : {&ServiceSnapshot::web, &ServiceSnapshot::secure, &ServiceSnapshot::socks}) {
    const auto& endpoint = live.*member;
    if (core::sysproxy::is_own_endpoint(endpoint, port)) {
      any_ours = true;
      continue;
    }
    if (!saved || endpoint != (*saved).*member) return false;
  }
  return any_ours;
}

[[nodiscard]] Result<> restore_service(const std::string& service, const ServiceSnapshot& saved) {
  SnapshotMap one;
  one.emplace(service, saved);
  return restore_and_verify_snapshot(one);
}

[[nodiscard]] Result<> restore_system_proxy(SysproxyController& controller) {
  bump_takeover_revision();
  const auto journal = read_sysproxy_journal_file(controller.journal_path());
  if (!journal && core::fs::path_exists(controller.journal_path())) return fail(unreadable_journal_text());

  std::uint16_t port = 0;
  if (journal) {
    port = journal->port;
    // Phase 1: every saved service that still carries our proxy gets its settings back; one that
    // the user changed since keeps them.
    for (const auto& [service, saved] : journal->snapshot) {
      if (auto refusal = core::sysproxy::snapshot_refusal(service, saved)) return fail(*refusal);
      auto live = read_service_snapshot(service);
      if (!live) return std::unexpected(std::move(live.error()));
      if (!carries_our_proxy(*live, port, &saved)) continue;
      if (auto r = restore_service(service, saved); !r) return r;
    }
  } else {
    const auto enabled = controller.enabled_port();
    if (!enabled) return {};  // nothing was taken over
    port = *enabled;
  }

  // Phase 2: our proxy is switched off wherever it remains (a service added after the enable, or
  // one whose saved settings were our proxy).
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  std::vector<core::Message> failures;
  for (const std::string& service : *services) {
    auto live = read_service_snapshot(service);
    if (!live || !carries_our_proxy(*live, port)) continue;
    if (auto off = switch_off_service_proxies({service}); !off)
      failures.push_back(texts::service_failure(service, off.error()));
  }
  if (!failures.empty())
    return fail(texts::restore_failed(core::Message::list(std::move(failures), texts::service_separator)));

  if (auto removed = core::fs::remove_file(controller.journal_path());
      !removed && removed.error().kind != core::IoErrorKind::NotFound)
    return fail(texts::journal_cleanup_failed(removed.error().to_string()));
  controller.set_enabled_port(std::nullopt);
  return {};
}

[[nodiscard]] Result<> restore_system_proxy_locked(SysproxyController& controller) {
  std::lock_guard lock(controller.takeover_lock);
  return restore_system_proxy(controller);
}

[[nodiscard]] Result<bool> recover_stale_sysproxy_at_start(SysproxyController& controller) {
  if (!core::fs::path_exists(controller.journal_path())) return false;
  if (auto r = restore_system_proxy_locked(controller); !r) {
    platform::log::error("sysproxy stale recovery failed: {}", localized(r.error()));
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

namespace {

// Whether a service still carries the application's proxy as the restore judges it: a service the
// journal saved, against its saved settings; any other listed service, on all three endpoints.
[[nodiscard]] Result<bool> services_carry_our_proxy(const Journal& journal) {
  for (const auto& [service, saved] : journal.snapshot) {
    auto live = read_service_snapshot(service);
    if (!live) return std::unexpected(std::move(live.error()));
    if (carries_our_proxy(*live, journal.port, &saved)) return true;
  }
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  for (const std::string& service : *services) {
    if (journal.snapshot.contains(service)) continue;
    auto live = read_service_snapshot(service);
    if (live && carries_our_proxy(*live, journal.port)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> restore_sysproxy_state_from_journal(SysproxyController& controller) {
  auto journal = read_sysproxy_journal_file(controller.journal_path());
  if (!journal) return std::nullopt;
  std::lock_guard lock(controller.takeover_lock);
  auto carried = services_carry_our_proxy(*journal);
  if (!carried) {
    // The services cannot be told: the state is the journal's, and every restore path still acts
    // only on services that carry our proxy.
    platform::log::warn("system proxy: the services could not be read after the adoption; kept as the journal says: {}",
                        localized(carried.error()));
  } else if (!*carried) {
    // The settings were changed while the application was gone: nothing points at the engine, so
    // the proxy is not on. The journal is settled as a restore settles it.
    if (auto settled = restore_system_proxy(controller); !settled)
      platform::log::warn("system proxy: the journal no service follows any more was not settled: {}",
                          localized(settled.error()));
    return std::nullopt;
  }
  controller.set_enabled_port(journal->port);
  return journal->port;
}

}  // namespace velmoran::app::sysproxy
