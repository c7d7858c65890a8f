/*
 * Gives the system proxy settings back when the application exits. The recovery journal and the
 * controller's takeover port together decide what happens: a saved snapshot is written back
 * service by service, and without one the proxies are switched off instead. Either way a service
 * is changed only while its three proxies still point at the engine's port. The journal is deleted
 * and the takeover port cleared only after the pass over the services ended without an error. The
 * TUN journal follows as a separate step.
 */
#include "app/network/sysproxy/exit_restore.h"

#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

namespace {

// All three proxies present and the application's own on `port`.
bool points_at_engine(const ServiceSnapshot& s, std::uint16_t port) {
  return core::sysproxy::is_own_endpoint(s.web, port) && core::sysproxy::is_own_endpoint(s.secure, port) &&
         core::sysproxy::is_own_endpoint(s.socks, port);
}

[[nodiscard]] Result<> restore_system_proxy_for_exit(SysproxyController& controller) {
  const fs::path& path = controller.journal_path();
  std::optional<Journal> journal;
  if (auto bytes = core::sysproxy::read_journal_file(path)) {
    if (auto parsed = core::sysproxy::read_sysproxy_journal(*bytes))
      journal = std::move(*parsed);
    else if (!nlohmann::json::parse(*bytes, nullptr, false).is_discarded())
      journal = Journal{};  // JSON of another shape: no port, no snapshot
  }
  // Tells a missing journal from one that could not be read or parsed; `journal` is empty in both
  // cases.
  const bool file = core::fs::path_exists(path);
  if (file && !journal) {
    platform::log::warn("system proxy recovery journal is unreadable; retaining it for next launch");
    return {};
  }
  const auto takeover = controller.enabled_port();
  if (!file && !takeover) return {};

  // The engine's port: the journal's, else the takeover's. Without one nothing can be told to point
  // at the engine, and switching proxies off blindly would remove the user's own: the journal stays.
  std::uint16_t port = journal ? journal->port : 0;
  // A journal naming 7000 wins over a takeover on 7001; a journal naming 0 falls back to 7001.
  if (port == 0 && takeover) port = *takeover;
  if (port == 0) return fail(texts::journal_names_no_port());

  std::vector<core::Message> errors;
  if (journal && !journal->snapshot.empty()) {
    for (const auto& [service, saved] : journal->snapshot) {
      auto live = read_service_snapshot(service);
      if (!live) {
        errors.push_back(texts::service_failure(service, live.error()));
        continue;
      }
      // Skipping adds no error, so a service the user changed does not hold the journal back.
      if (!points_at_engine(*live, port)) continue;  // the user changed it since
      if (auto r = restore_service(service, saved); !r) errors.push_back(texts::service_failure(service, r.error()));
    }
    // Returning here keeps both the journal and the takeover port. On a later attempt, services
    // whose restored proxies lie elsewhere are skipped by the check above.
    if (!errors.empty()) return fail(texts::restore_failed(texts::joined_by_wide_semicolon(std::move(errors))));
  } else {
    auto services = list_network_services();
    if (!services) return fail(texts::list_services_failed(services.error()));
    for (const std::string& service : *services) {
      auto live = read_service_snapshot(service);
      if (!live) {
        errors.push_back(texts::service_failure(service, live.error()));
        continue;
      }
      if (!points_at_engine(*live, port)) continue;
      auto enabled = any_proxy_enabled(service);
      if (!enabled) {
        errors.push_back(texts::service_failure(service, enabled.error()));
        continue;
      }
      if (!*enabled) continue;
      if (auto r = run_sysproxy_script(proxy_off_commands(service), false); !r)
        errors.push_back(texts::service_failure(service, r.error()));
    }
    if (!errors.empty())
      return fail(texts::restore_failed(core::Message::list(std::move(errors), texts::service_separator)));
  }
  // NotFound counts as done: with only a takeover to go by, there was no file to remove.
  if (auto removed = core::fs::remove_file(path); !removed && removed.error().kind != core::IoErrorKind::NotFound)
    return fail(texts::journal_cleanup_failed(removed.error().to_string()));
  // The takeover ends; its port is kept for the status that a blocked exit shows.
  controller.set_enabled_port(std::nullopt);
  return {};
}

}  // namespace

void restore_proxies_for_exit(SysproxyController& controller, bool tun_enable) {
  controller.begin_exit();
  std::lock_guard lock(controller.takeover_lock);
  bump_takeover_revision();
  // A failure here is only logged, so the TUN journal below still gets its turn.
  if (auto r = restore_system_proxy_for_exit(controller); !r)
    platform::log::warn("unattended system proxy recovery deferred to next launch: {}", localized(r.error()));
  if (!tun_enable) return;
  if (auto r = restore_tun_proxy_journal_for_exit(controller); !r)
    platform::log::warn("unattended TUN proxy recovery deferred to next launch: {}", localized(r.error()));
}

}  // namespace velmoran::app::sysproxy
