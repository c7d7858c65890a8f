/*
 * Probes the network step by step and gathers the results into one fault record. run_fault_probes
 * reads the services' proxy settings on a background thread, then tries the mixed port, the
 * controller and the two direct pairs, while the proxied result is handed in by the caller. All
 * steps share one absolute deadline on the context's monotonic clock, and a step that gets no time
 * leaves its field at the default or unknown. HTTP probes end in classify_probe_error, which turns
 * a status or an error text into an outcome. The probe targets, under a mutex, and the flag for
 * the observation worker are shared by the process.
 */
#include "app/network/guard/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/engine/processes.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/net/loopback.h"
#include "app/platform/tasks/thread_group.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::guard {

namespace {

using Duration = platform::Clock::Duration;
// The most a single step may take, however far off the deadline is. A pair can use it twice, once
// for each address.
constexpr Duration kStepLimit = std::chrono::seconds(3);
// Bounds on what the record keeps. A service gives up to three lines, so four fully configured
// services fill the twelve.
constexpr std::size_t kObservedLines = 12;
constexpr std::size_t kServiceChars = 40;
constexpr std::size_t kHostChars = 80;

std::mutex g_targets_mu;
ProbeTargets g_targets = default_probe_targets();

std::atomic<bool> g_observation_running{false};  // one observation worker at a time

// Stands both for a probe that was not made and for a failure whose text matches no known word.
ProbeOutcome unknown_outcome() { return {"unknown", std::nullopt}; }

// The first `n` whole characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte counts as one, so the loop moves on with malformed text too.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end can carry the index past the text, hence the bound.
  return std::string(s.substr(0, std::min(i, s.size())));
}

bool host_allowed(std::string_view host) {
  // Colons and brackets let IPv6 literals through; an empty text passes as well.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '_' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A TCP connection to 127.0.0.1:port within the limit, closed at once.
bool connect_loopback(std::uint16_t port, Duration limit) {
  return platform::net::connect_loopback_within(port, std::chrono::duration_cast<std::chrono::milliseconds>(limit))
      .has_value();
}

// The one-slot channel between the observation worker and the caller.
struct ObservationSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<std::string>> lines;
};

}  // namespace

bool observation_running() { return g_observation_running.load(); }

bool controller_owner_alive(const EngineView& engine, platform::Clock& clock) {
  const auto& pid = engine.pid;
  const auto& endpoint = engine.endpoint;
  // The endpoint's recorded owner must be the very process the supervisor runs. The cheap
  // comparisons come first and guard the dereferences, and the ownership check runs last.
  return pid && endpoint && endpoint->owner && endpoint->owner->pid == static_cast<pid_t>(*pid) &&
         engine::endpoint_owner_verified(*endpoint, clock);
}

ProbeTargets default_probe_targets() {
  // Each pair names two different hosts, so the outage of one does not decide the result.
  return {{"http://connect.rom.miui.com/generate_204", "http://connectivitycheck.platform.hicloud.com/generate_204"},
          {"https://www.google.com/generate_204", "https://cp.cloudflare.com/generate_204"}};
}

ProbeTargets probe_targets() {
  std::lock_guard lock(g_targets_mu);
  // Returned as a copy made under the lock, so a later change of the targets cannot touch probes
  // under way.
  return g_targets;
}

void set_probe_targets(ProbeTargets targets) {
  std::lock_guard lock(g_targets_mu);
  g_targets = std::move(targets);
}

std::string classify_failure_text(std::string_view text) {
  const std::string lower = core::text::to_lower(core::text::to_well_formed_utf8(text));
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order of the tests matters: "connect timed out" is a timeout and "tls connect error" is
  // tls, although both contain "connect".
  if (has("timed out") || has("deadline") || has("timeout")) return "timeout";
  if (has("certificate") || has("tls") || has("ssl")) return "tls";
  if (has("dns")) return "dns";
  if (has("refused") || has("connect")) return "connect";
  return "unknown";
}

ProbeOutcome classify_probe_error(const std::string& url, const engine::HttpOptions& options,
                                  std::uint16_t expected_status) {
  auto answer = engine::http_request(url, options);
  if (answer) {
    const auto status = static_cast<std::uint16_t>(answer->status);
    // Only the exact status is ok. A sign-in page that answers 200 where 204 is expected becomes
    // http_status with 200 kept beside it.
    return {status == expected_status ? "ok" : "http_status", status};
  }
  return {classify_failure_text(answer.error().text), std::nullopt};
}

ProbeOutcome probe_via_mixed_port(platform::Clock& clock, bool through_mixed_port, std::uint16_t mixed_port,
                                  const std::string& url, Duration deadline) {
  const Duration left = deadline - clock.monotonic();
  // With the time used up no request is sent. Otherwise the limit is the smaller value: 1 s left
  // gives 1 s, 10 s left gives 3 s.
  if (left <= Duration::zero()) return unknown_outcome();
  engine::HttpOptions options;
  options.clock = &clock;
  options.overall = std::min(left, kStepLimit);
  options.head = true;
  if (through_mixed_port) options.proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  return classify_probe_error(url, options, 204);
}

ProbeEvidence probe_proxy_https(platform::Clock& clock, bool through_mixed_port, std::uint16_t mixed_port,
                                const EndpointPair& pair, Duration deadline) {
  ProbeEvidence e;
  e.primary = probe_via_mixed_port(clock, through_mixed_port, mixed_port, pair.primary, deadline);
  // The second address is asked only when the first failed, with whatever time is left.
  if (!e.primary.ok()) e.review = probe_via_mixed_port(clock, through_mixed_port, mixed_port, pair.review, deadline);
  return e;
}

std::vector<std::string> observe_service_proxies(std::stop_token stop) {
  std::vector<std::string> lines;
  auto services = sysproxy::list_network_services();
  if (!services) return lines;
  for (const std::string& service : *services) {
    if (stop.stop_requested()) return lines;
    auto snapshot = sysproxy::read_service_snapshot(service);
    if (!snapshot) continue;
    for (const auto* e : {&snapshot->web, &snapshot->secure, &snapshot->socks}) {
      if (!*e || (*e)->port == 0) continue;
      // Checked before a line is added, so a thirteenth endpoint ends the listing at twelve.
      if (lines.size() == kObservedLines) return lines;
      const std::string host = host_allowed((*e)->host) ? first_chars((*e)->host, kHostChars) : "unknown";
      lines.push_back(fmt::format("{} \u2192 {}:{}", first_chars(service, kServiceChars), host, (*e)->port));
    }
  }
  return lines;
}

FaultEvidence run_fault_probes(const GuardContext& ctx, const Generation& generation, const ProbeEvidence& proxied,
                               std::uint64_t started_at_ms, Duration deadline, std::stop_token stop) {
  platform::Clock& clock = ctx.clock;
  // Worked out anew before a step, so time lost earlier shortens the later ones. Empty means stop
  // or no time left, and the caller skips the step.
  auto step_limit = [&]() -> std::optional<Duration> {
    if (stop.stop_requested()) return std::nullopt;
    const Duration left = deadline - clock.monotonic();
    if (left <= Duration::zero()) return std::nullopt;
    return std::min(left, kStepLimit);
  };
  FaultEvidence r;
  r.started_at_ms = started_at_ms;
  r.generation = generation;
  r.profile_id = generation.profile_id;
  r.mixed_port = generation.mixed_port;
  r.proxy_https = proxied;

  // Observation, by a worker of its own so that a hanging tool does not hold the probes up.
  bool expected = false;
  if (g_observation_running.compare_exchange_strong(expected, true)) {
    // Shared ownership lets the worker finish and write its lines even after this function has
    // given up waiting and returned.
    auto slot = std::make_shared<ObservationSlot>();
    const bool started = platform::background_threads().spawn([slot](std::stop_token worker_stop) {
      auto lines = observe_service_proxies(worker_stop);
      {
        std::lock_guard lock(slot->mu);
        slot->lines = std::move(lines);
      }
      slot->cv.notify_all();
      // The worker itself clears the flag, also when nobody waits any more. A hanging tool
      // therefore blocks further observations and does not pile up threads.
      g_observation_running.store(false);
    });
    if (!started) {
      // No worker exists to clear the flag, so it is given back here; otherwise no later
      // observation could start.
      g_observation_running.store(false);
    } else if (auto limit = step_limit()) {
      std::unique_lock lock(slot->mu);
      // The predicate covers lines that arrived before the wait began, and spurious wakeups. The
      // wait itself runs on real time, not on the context's clock.
      if (slot->cv.wait_for(lock, *limit, [&] { return slot->lines.has_value(); }))
        r.sysproxy_observed = std::move(*slot->lines);
    }
  }

  // The mixed port.
  if (auto limit = step_limit()) r.mixed_port_ok = connect_loopback(generation.mixed_port, *limit);

  // The controller.
  r.controller = unknown_outcome();
  // One view supplies the process, port and secret together, so they belong to the same moment.
  const EngineView running = ctx.host.engine();
  const auto& endpoint = running.endpoint;
  // Ownership is checked before the request because the request carries the secret: a process that
  // merely took over the port must not receive it. If a condition fails, the outcome stays
  // unknown.
  if (auto limit = step_limit(); endpoint && limit && controller_owner_alive(running, clock)) {
    engine::HttpOptions options;
    options.clock = &clock;
    options.overall = *limit;
    options.headers = {"Authorization: Bearer " + endpoint->secret};
    r.controller = classify_probe_error(fmt::format("http://127.0.0.1:{}/version", endpoint->port), options, 200);
  }

  // The direct pairs.
  const ProbeTargets targets = probe_targets();
  // After a stop the deadline is the present moment, so both probes of the pair return unknown
  // without a request. The second pair reads the stop again, since the first may have taken
  // seconds.
  const Duration pair_deadline = stop.stop_requested() ? clock.monotonic() : deadline;
  r.direct_cn = probe_proxy_https(clock, false, 0, targets.mainland, pair_deadline);
  r.direct_global =
      probe_proxy_https(clock, false, 0, targets.global, stop.stop_requested() ? clock.monotonic() : deadline);
  return r;
}

}  // namespace velmoran::app::guard
