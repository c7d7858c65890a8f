#include "app/network/sysproxy/suspension.h"

#include <fmt/core.h>

#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/texts.h"
#include "core/fs/file_ops.h"
#include "app/network/sysproxy/restore.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

namespace cs = core::sysproxy;

[[nodiscard]] Result<std::optional<SuspendedSysProxy>> suspend_system_proxy_for_tun(SysproxyController& controller) {
  std::lock_guard lock(controller.takeover_lock);
  // The callers test the enabled port before they take the lock; an enable may have run since.
  // While the application's own system proxy is on, TUN leaves it as it is.
  if (controller.enabled_port()) return std::optional<SuspendedSysProxy>{};
  bump_takeover_revision();

  const fs::path tun_path = controller.tun_journal_path();
  auto existing = core::sysproxy::read_journal_file(tun_path);
  if (!existing && existing.error().kind != core::IoErrorKind::NotFound)
    return fail(texts::tun_journal_unreadable(existing.error().to_string()));
  if (existing) {
    // A suspension is in force: its record holds the user's settings from before the first one.
    auto record = cs::read_tun_proxy_journal(*existing);
    if (!record) return fail(texts::read_tun_journal_failed(record.error().to_string()));
    auto services = list_network_services();
    if (!services) return std::unexpected(std::move(services.error()));
    if (auto off = switch_off_service_proxies(*services); !off) return std::unexpected(std::move(off.error()));
    return std::optional<SuspendedSysProxy>(std::move(*record));
  }

  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  if (services->empty()) return fail(texts::no_network_services());
  SuspendedSysProxy record;
  for (const auto& service : *services) {
    auto snapshot = read_service_snapshot(service);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    record.snapshot.insert_or_assign(service, std::move(*snapshot));
  }
  // A leftover journal travels in the record and comes back with it. One that cannot be read (or is
  // past the bound) is kept and refused: a record without it would drop it at the restore.
  if (auto journal = core::sysproxy::read_journal_file(controller.journal_path()))
    record.journal = std::move(*journal);
  else if (journal.error().kind != core::IoErrorKind::NotFound)
    return fail(unreadable_journal_text());
  record.enabled_port = controller.enabled_port();

  auto bytes = with_outside_words(cs::write_tun_proxy_journal(record));
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto written = core::fs::write_file_atomic(tun_path, *bytes); !written)
    return fail(texts::save_tun_journal_failed(written.error().to_string()));

  auto off = switch_off_service_proxies(*services);
  if (off) {
    controller.set_enabled_port(std::nullopt);
    (void)core::fs::remove_file(controller.journal_path());  // its bytes now live in the record
    return std::optional<SuspendedSysProxy>(std::move(record));
  }
  core::Message suffix;
  if (auto rolled_back = restore_and_verify_snapshot(record.snapshot); rolled_back) {
    (void)core::fs::remove_file(tun_path);
  } else {
    suffix = rollback_incomplete_text(rolled_back.error());
  }
  return fail(texts::suspend_failed(off.error(), suffix));
}

}  // namespace velmoran::app::sysproxy
