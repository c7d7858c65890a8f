/*
 * Points the chosen network services at a local port, after a journal has recorded what must be
 * put back later. The order is fixed: read the snapshots, check that they can be restored, write
 * the journal, and only then run the set script. A failure after the journal write leads to a
 * rollback, which leaves the journal in place if the settings could not be restored. The takeover
 * form journals the settings kept in the TUN journal instead of the live ones, and deletes that
 * file as its last fallible step. Both enable functions hold takeover_lock throughout, and the
 * controller learns the new port only on full success.
 */
#include "app/network/sysproxy/enable.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"
#include "core/sysproxy/bypass.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"
#include "core/text/ascii.h"

namespace velmoran::app::sysproxy {

namespace cs = core::sysproxy;

namespace {

// The services in list order, each with its settings read now; the first read error is the result.
[[nodiscard]] Result<SnapshotMap> read_snapshots(const std::vector<std::string>& services) {
  SnapshotMap map;
  for (const std::string& service : services) {
    auto snapshot = read_service_snapshot(service);
    // One unreadable service fails the whole read, because the rollback could not put back a
    // service missing from this map.
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    map.insert_or_assign(service, std::move(*snapshot));
  }
  return map;
}

// A journal must be restorable: a saved value that the restore would refuse (a bypass line that
// networksetup would read as an option or its "Empty" word) refuses the enable instead, before
// anything has changed.
[[nodiscard]] Result<> restorable(const SnapshotMap& map) {
  for (const auto& [service, saved] : map)
    if (auto refusal = cs::snapshot_refusal(service, saved))
      return fail(texts::service_failure(service, std::move(*refusal)));
  return {};
}

// The rollback of a plain enable that failed after its journal was written.
core::Message roll_back_enable(const SysproxyController& controller, const SnapshotMap& map, core::Message failure) {
  std::vector<core::Message> items;
  // The journal is removed only after a verified restore; until then it is the record from which a
  // later restore can work.
  if (auto restored = restore_and_verify_snapshot(map); !restored) {
    items.push_back(std::move(restored.error()));
  } else if (auto removed = core::fs::remove_file(controller.journal_path()); !removed) {
    items.push_back(texts::recovery_journal_cleanup_failed(removed.error().to_string()));
  }
  // A complete rollback reports just the original cause; otherwise the rollback's own failure is
  // appended to it.
  if (items.empty()) return failure;
  return core::Message::list(
      {std::move(failure), texts::rollback_incomplete(core::Message::list(std::move(items), texts::failure_separator))},
      core::kNoSeparator);
}

[[nodiscard]] Result<> verify_unchanged_service(const std::string& service, const ServiceSnapshot& snapshot) {
  const core::Message changed = texts::settings_changed();
  if (snapshot.web || snapshot.secure || snapshot.socks) return fail(changed);
  // Any one of these bits refuses the service: flags 1 pass (1 & 14 is 0), flags 3 do not (3 & 14
  // is 2).
  if (snapshot.windows && (snapshot.windows->flags & (2u | 4u | 8u)) != 0) return fail(changed);
  // This comes last because it runs networksetup, while the checks above only look at the
  // snapshot. A read error refuses the enable as well.
  auto automatic = read_auto_proxy_state(service, snapshot);
  if (!automatic) return std::unexpected(std::move(automatic.error()));
  if (*automatic) return fail(changed);
  return {};
}

}  // namespace

std::vector<std::string> select_takeover_services(const std::vector<std::string>& services) {
  auto excluded = excluded_services();
  if (!excluded) return services;
  std::vector<std::string> chosen;
  for (const auto& service : services)
    if (!excluded->contains(service)) chosen.push_back(service);
  // The filter keeps the list order. Falling back to the full list means that a non-empty input
  // never gives an empty choice, so callers need to test only the input.
  return chosen.empty() ? services : chosen;
}

[[nodiscard]] Result<> write_sysproxy_journal(const SysproxyController& controller, std::uint16_t port,
                                              const SnapshotMap& snapshot) {
  const fs::path& path = controller.journal_path();
  // A bare file name has no parent, so there is no directory to prepare.
  if (path.has_parent_path()) {
    if (auto dir = core::fs::ensure_private_dir(path.parent_path()); !dir)
      return fail(texts::journal_dir_failed(dir.error().to_string()));
  }
  // Serializing comes before any write, so a failure here leaves a file already at this path as it
  // was.
  auto bytes = cs::serialize_sysproxy_journal(cs::Journal{port, snapshot});
  if (!bytes) return fail(texts::journal_serialize_failed(bytes.error()));
  if (auto written = core::fs::write_file_atomic(path, *bytes); !written)
    return fail(texts::journal_write_failed(written.error().to_string()));
  return {};
}

[[nodiscard]] Result<> apply_proxy_settings(const std::vector<std::string>& services, std::uint16_t port,
                                            const std::vector<std::string>& user_entries) {
  std::vector<std::string> commands;
  // All services share one script in list order, so a failure at the second leaves the first
  // changed and the third untouched. The caller has to roll back.
  for (const auto& service : services)
    for (auto& line : set_proxy_commands(service, port, user_entries)) commands.push_back(std::move(line));
  return run_sysproxy_script(commands, false);
}

[[nodiscard]] Result<> remove_tun_proxy_journal(const fs::path& path) {
  if (auto removed = core::fs::remove_file(path); !removed)
    return fail(texts::tun_journal_cleanup_failed(removed.error().to_string()));
  return {};
}

[[nodiscard]] Result<bool> read_auto_proxy_state(const std::string& service, const ServiceSnapshot& snapshot) {
  auto pac = run_networksetup({"-getautoproxyurl", service});
  if (!pac) return std::unexpected(std::move(pac.error()));
  auto discovery = run_networksetup({"-getproxyautodiscovery", service});
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  std::optional<std::string_view> discovery_line;
  for (std::string_view line : cs::split_lines(*discovery)) {
    line = core::text::trim(line);
    // The prefix is 22 characters long. A trimmed line without a value has only 21 and does not
    // match.
    if (line.size() >= 22 && line.starts_with("Auto Proxy Discovery: ")) {
      discovery_line = line;
      break;
    }
  }
  // A missing line is an error and not "off", since the caller would otherwise take an unknown
  // state for an unchanged one.
  if (!discovery_line) return fail(texts::auto_discovery_unreadable());
  if (!snapshot.web && !snapshot.secure && !snapshot.socks) {
    auto enabled = any_proxy_enabled(service);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (*enabled) return fail(texts::endpoints_unreadable());
  }
  if (cs::output_reports_enabled(*pac)) return true;
  // 24 is the prefix plus the two letters of "On"; a line ending in "Off" has 25 characters and
  // falls through to false.
  if (discovery_line->size() == 24) {
    const std::string_view value = discovery_line->substr(22);
    return core::text::ascii_iequals(value.substr(0, 2), "on");
  }
  return false;
}

[[nodiscard]] Result<> apply_system_proxy_verified(SysproxyController& controller, std::uint16_t port,
                                                   bool verify_unchanged) {
  // The revision rises before anything is read, so an attempt that fails later counts too. The
  // refusal while exiting comes earlier, in the callers, and leaves it alone.
  bump_takeover_revision();
  // A journal left in place is restored first, so that the new journal records the user's
  // settings and not the application's own proxy.
  if (core::fs::path_exists(controller.journal_path())) {
    // Going on after a failed restore would replace the user's saved settings with a snapshot of
    // the application's own proxy.
    if (auto restored = restore_system_proxy(controller); !restored) return restored;
  }
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  if (services->empty()) return fail(texts::no_network_services());
  const auto chosen = select_takeover_services(*services);

  SnapshotMap map;
  for (const auto& service : chosen) {
    auto snapshot = read_service_snapshot(service);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The check uses the same snapshot that goes into the journal, and runs before the new journal
    // or any new proxy setting is written.
    if (verify_unchanged) {
      if (auto check = verify_unchanged_service(service, *snapshot); !check) return check;
    }
    map.insert_or_assign(service, std::move(*snapshot));
  }
  if (auto safe = restorable(map); !safe) return safe;
  if (auto written = write_sysproxy_journal(controller, port, map); !written) return written;

  auto applied = apply_proxy_settings(chosen, port, controller.user_bypass_entries());
  if (applied) {
    // The exit may have begun while the script ran. Turning the success into an error sends it
    // through the same rollback as a failed script.
    if (auto refusal = preparing_to_exit_refusal(controller)) applied = std::unexpected(std::move(*refusal));
  }
  if (!applied) return std::unexpected(roll_back_enable(controller, map, std::move(applied.error())));
  controller.set_enabled_port(port);
  return {};
}

[[nodiscard]] Result<> enable_system_proxy(SysproxyController& controller, std::uint16_t port) {
  std::lock_guard lock(controller.takeover_lock);
  if (auto refusal = preparing_to_exit_refusal(controller)) return std::unexpected(std::move(*refusal));
  return apply_system_proxy_verified(controller, port, false);
}

[[nodiscard]] Result<> enable_system_proxy_with_takeover(SysproxyController& controller, std::uint16_t port) {
  std::lock_guard lock(controller.takeover_lock);
  if (auto refusal = preparing_to_exit_refusal(controller)) return std::unexpected(std::move(*refusal));
  bump_takeover_revision();
  const fs::path tun_path = controller.tun_journal_path();
  auto bytes = core::sysproxy::read_journal_file(tun_path);
  if (!bytes) {
    // Only a missing file means that TUN set nothing aside. With any other error a plain enable
    // might journal the settings during TUN as the user's own.
    if (bytes.error().kind == core::IoErrorKind::NotFound) return apply_system_proxy_verified(controller, port, false);
    return fail(texts::tun_journal_unreadable(bytes.error().to_string()));
  }
  // The write below would replace this file, and with it the settings it records.
  if (core::fs::path_exists(controller.journal_path())) return fail(texts::journal_exists_for_tun());
  auto record = cs::read_tun_proxy_journal(*bytes);
  if (!record) return fail(texts::read_tun_journal_failed(record.error().to_string()));

  // The user's own settings: those from before the application's first change.
  SnapshotMap own;
  // With a port in the record, the originals come from the journal text embedded in it, and the
  // record's own snapshot is not used.
  if (record->enabled_port) {
    if (!record->journal) return fail(texts::tun_journal_missing_snapshot());
    auto original = cs::read_sysproxy_journal(*record->journal);
    if (!original) return fail(texts::snapshot_parse_failed(original.error().to_string()));
    own = std::move(original->snapshot);
  } else {
    own = std::move(record->snapshot);
  }

  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  if (services->empty()) return fail(texts::no_network_services());
  const auto chosen = select_takeover_services(*services);
  // These are the settings during TUN. They serve only the rollback, while `own` goes into the
  // journal.
  auto current = read_snapshots(chosen);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto safe = restorable(own); !safe) return safe;
  if (auto written = write_sysproxy_journal(controller, port, own); !written) return written;

  auto done = apply_proxy_settings(chosen, port, controller.user_bypass_entries());
  if (done) {
    if (auto refusal = preparing_to_exit_refusal(controller)) done = std::unexpected(std::move(*refusal));
  }
  // This comes last: until the file is gone, a failure can still go back to the state during TUN
  // with the user's settings on record.
  if (done) done = remove_tun_proxy_journal(tun_path);
  if (done) {
    controller.set_enabled_port(port);
    return {};
  }
  // Back to the settings during TUN; the TUN journal stays in every failure case.
  core::Message suffix;
  if (auto restored = restore_and_verify_snapshot(*current); !restored) {
    // The new journal is kept here, because the services may still carry the application's proxy.
    suffix = rollback_incomplete_text(restored.error());
  } else {
    (void)core::fs::remove_file(controller.journal_path());
  }
  return fail(texts::enable_failed(done.error(), suffix));
}

[[nodiscard]] Result<> reconcile_system_proxy(SysproxyController& controller, std::uint16_t port, bool wanted_on,
                                              bool tun_on) {
  const auto current = controller.enabled_port();
  if (!wanted_on && !current) return {};
  // An unset port never equals `port`, so "off" goes on to the enable, as does a change from 7000
  // to 7891.
  if (wanted_on && current == port) return {};
  if (!wanted_on)
    return tun_on ? disable_system_proxy_under_tun_locked(controller) : restore_system_proxy_locked(controller);
  // No lock is taken here, since both enable functions take takeover_lock themselves.
  return tun_on ? enable_system_proxy_with_takeover(controller, port) : enable_system_proxy(controller, port);
}

}  // namespace velmoran::app::sysproxy
