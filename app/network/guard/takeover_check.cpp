/*
 * Decides whether a network service's proxies are still the application's own, and repairs them
 * when some have been switched off. The checks and the repair rest on one routine that reads the
 * live settings and returns a verdict together with the snapshot it judged. The repair goes on
 * only from a partial verdict: it writes the journal, sets the proxies, reads them again, and on
 * failure restores the earlier snapshot unless someone else has changed the settings meanwhile.
 * The takeover lock is held throughout, so the helpers it calls must not take it again.
 */
#include "app/network/guard/takeover_check.h"

#include <fmt/format.h>

#include "app/engine/http.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/texts.h"
#include "app/network/guard/watch.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/texts.h"
#include "app/platform/net/loopback.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmoran::app::guard {

namespace {

using sysproxy::ServiceSnapshot;

// The host is compared as text, so "localhost" counts as elsewhere. A proxy that is off has no
// endpoint and is not local either.
bool local(const std::optional<sysproxy::ProxyEndpoint>& e, std::uint16_t port) {
  return e && e->host == "127.0.0.1" && e->port == port;
}

bool connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
  return platform::net::connect_loopback_within(port, limit).has_value();
}

// A failed read loses its reason here; the repair refuses in the same way whatever the cause.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = core::sysproxy::read_journal_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool any_service_not_local_proxy(const ServiceSnapshot& s, std::uint16_t port) {
  for (const auto* e : {&s.web, &s.secure, &s.socks})
    if (*e && !local(*e, port)) return true;
  return false;
}

// This is not the opposite of the function above: with one proxy off and two local, both return
// false, and that is the partial case.
bool service_points_to_local_proxy(const ServiceSnapshot& s, std::uint16_t port) {
  return local(s.web, port) && local(s.secure, port) && local(s.socks, port);
}

// The snapshot is taken by value, so the caller's own copy keeps its endpoints.
ServiceSnapshot without_local_endpoints(ServiceSnapshot snapshot, std::uint16_t port) {
  for (auto* e : {&snapshot.web, &snapshot.secure, &snapshot.socks})
    if (local(*e, port)) e->reset();
  return snapshot;
}

[[nodiscard]] Result<std::pair<TakeoverVerdict, ServiceSnapshot>> verify_takeover_preconditions(
    sysproxy::SysproxyController& controller, const std::string& service, std::uint16_t port) {
  if (controller.preparing_to_exit()) return fail(sysproxy::texts::exiting_not_enabled());
  const auto enabled = controller.enabled_port();
  // No enabled port, or another one, means the takeover the caller asked about has ended or been
  // replaced.
  if (!enabled || *enabled != port) return fail(texts::takeover_changed());
  auto services = sysproxy::list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  if (std::find(services->begin(), services->end(), service) == services->end()) return fail(texts::primary_changed());
  auto snapshot = sysproxy::read_service_snapshot(service);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto automatic = sysproxy::read_auto_proxy_state(service, *snapshot);
  if (!automatic) return std::unexpected(std::move(automatic.error()));
  TakeoverVerdict verdict = TakeoverVerdict::Partial;
  if (*automatic || any_service_not_local_proxy(*snapshot, port))
    verdict = TakeoverVerdict::NotOurs;
  else if (service_points_to_local_proxy(*snapshot, port))
    verdict = TakeoverVerdict::Intact;
  // The snapshot goes back with the verdict so that the repair starts from the very settings that
  // were judged.
  return std::pair{verdict, std::move(*snapshot)};
}

[[nodiscard]] Result<TakeoverVerdict> check_takeover_snapshot(sysproxy::SysproxyController& controller,
                                                              const std::string& service, std::uint16_t port) {
  // The lock ends with this call, so the settings may change before the caller acts on the
  // verdict.
  std::lock_guard lock(controller.takeover_lock);
  auto checked = verify_takeover_preconditions(controller, service, port);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return checked->first;
}

bool probe_controller_version(const GuardContext& ctx, std::uint16_t mixed_port) {
  const bool listening = connect_within(mixed_port, std::chrono::milliseconds(1000));
  // One copy of the engine's state serves both the owner check and the request, so the port and
  // secret used are those that were checked.
  const EngineView running = ctx.host.engine();
  const auto& endpoint = running.endpoint;
  if (!endpoint || !controller_owner_alive(running, ctx.clock)) return false;
  engine::HttpOptions options;
  options.clock = &ctx.clock;
  options.overall = std::chrono::seconds(2);
  options.headers = {"Authorization: Bearer " + endpoint->secret};
  auto answer = engine::http_request(fmt::format("http://127.0.0.1:{}/version", endpoint->port), options);
  // A closed mixed port does not cut the check short: the controller is still asked, and both must
  // succeed.
  return listening && answer && answer->status == 200;
}

bool resample_primary_service(const GuardContext& ctx, const Generation& baseline, const std::string& service) {
  // A changed generation ends the check before the primary service is looked up. A failed lookup
  // counts as a change.
  if (!probe_sample_with_deadline(ctx, baseline)) return false;
  auto primary = primary_network_service();
  return primary && *primary == service;
}

[[nodiscard]] Result<> verify_background_proxy_write(sysproxy::SysproxyController& controller,
                                                     const std::string& service, std::uint16_t port) {
  auto checked = verify_takeover_preconditions(controller, service, port);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Partial is a failure too: after a write all three proxies must be on and local.
  if (checked->first != TakeoverVerdict::Intact) return fail(texts::mismatch_after_write());
  return {};
}

[[nodiscard]] Result<> run_networksetup_batch(const std::string& service, const ServiceSnapshot& snapshot) {
  auto matches = sysproxy::snapshot_matches_live(service, snapshot);
  // If the live settings cannot be compared, nothing is run.
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (*matches) return {};
  std::vector<std::string> lines;
  for (auto& line : sysproxy::restore_snapshot_commands(service, snapshot)) lines.push_back(std::move(line));
  return sysproxy::run_sysproxy_script(lines, true);
}

[[nodiscard]] Result<RecoveryOutcome> recover_system_proxy_after_fault(sysproxy::SysproxyController& controller,
                                                                       const std::string& service, std::uint16_t port) {
  std::lock_guard lock(controller.takeover_lock);
  auto checked = verify_takeover_preconditions(controller, service, port);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (checked->first == TakeoverVerdict::Intact) return RecoveryOutcome::Intact;
  if (checked->first == TakeoverVerdict::NotOurs) return RecoveryOutcome::NotOurs;
  // Only a partial verdict gets this far. The copy serves twice, for the journal entry and for the
  // rollback.
  const ServiceSnapshot before = std::move(checked->second);

  auto bytes = read_whole(controller.journal_path());
  auto journal = bytes ? core::sysproxy::read_sysproxy_journal(*bytes)
                       : std::expected<core::sysproxy::Journal, core::JsonError>(std::unexpected(core::JsonError{}));
  // A journal that is unreadable, malformed or made for another port stops the repair before any
  // setting is touched.
  if (!journal || journal->port != port) return fail(texts::snapshot_unavailable());
  // An existing entry is kept, because the live settings are by now partly the application's own.
  // A new entry records those endpoints as off.
  if (!journal->snapshot.contains(service)) journal->snapshot[service] = without_local_endpoints(before, port);
  // The journal is written before the settings, so a repair cut short still leaves an entry for
  // this service.
  if (auto written = sysproxy::write_sysproxy_journal(controller, port, journal->snapshot); !written)
    return std::unexpected(std::move(written.error()));

  Result<> result = sysproxy::run_sysproxy_script(
      sysproxy::set_proxy_commands(service, port, controller.user_bypass_entries()), false);
  if (result) {
    // An exit may begin while the script runs. It is turned into a failure here, which skips the
    // verification and leads to the rollback.
    if (auto refusal = sysproxy::preparing_to_exit_refusal(controller)) result = fail(std::move(*refusal));
  }
  if (result) result = verify_background_proxy_write(controller, service, port);
  if (result) return RecoveryOutcome::Repaired;

  const core::Message first = result.error();
  auto again = sysproxy::read_service_snapshot(service);
  if (!again) return std::unexpected(std::move(again.error()));
  // The settings are read again before any rollback: an endpoint elsewhere, or automatic
  // configuration below, belongs to someone else and must not be overwritten.
  if (any_service_not_local_proxy(*again, port)) return fail(first);
  auto automatic = sysproxy::read_auto_proxy_state(service, *again);
  if (!automatic) return std::unexpected(std::move(automatic.error()));
  if (*automatic) return fail(first);
  // The rollback uses the unstripped snapshot. If web was on and local before, and the others off,
  // web stays on, whereas the journal entry made from it has web off.
  if (auto rolled = run_networksetup_batch(service, before); !rolled)
    return fail(texts::rollback_failed(first, rolled.error()));
  return fail(first);
}

}  // namespace velmoran::app::guard
