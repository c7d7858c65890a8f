#pragma once
// The probes of a fault record: one HEAD request classified into a ProbeOutcome, the probe pairs
// (a primary endpoint and a review endpoint asked only when the primary failed), and the full probe
// set that fills a new fault record, with the short-lived worker that reads where each network
// service's proxies point. The endpoints are one table, which tests point at loopback servers.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/engine/http.h"
#include "app/network/guard/fault_evidence.h"

namespace velmoran::app::guard {

struct EndpointPair {
  std::string primary;
  std::string review;
};

struct ProbeTargets {
  EndpointPair mainland;  // plain HTTP connectivity checks of two handset makers in mainland China
  EndpointPair global;    // HTTPS connectivity checks of a search company and a CDN operator
};
ProbeTargets probe_targets();
void set_probe_targets(ProbeTargets targets);  // tests: loopback servers
ProbeTargets default_probe_targets();

// The class of a transport failure's text, tested on its lower-cased form in the fixed order:
// timeout, tls, dns, connect, else unknown.
std::string classify_failure_text(std::string_view text);
// Sends the prepared request and classifies what came back against the expected status.
ProbeOutcome classify_probe_error(const std::string& url, const engine::HttpOptions& options,
                                  std::uint16_t expected_status);

// One HEAD probe answered by 204, through the mixed port or directly, limited by the deadline (at
// most 3 s); "unknown" without a request when no time is left.
ProbeOutcome probe_via_mixed_port(platform::Clock& clock, bool through_mixed_port, std::uint16_t mixed_port,
                                  const std::string& url, platform::Clock::Duration deadline);
ProbeEvidence probe_proxy_https(platform::Clock& clock, bool through_mixed_port, std::uint16_t mixed_port,
                                const EndpointPair& pair, platform::Clock::Duration deadline);

// The engine process the supervisor names is still the process it started or adopted (same pid,
// executable and start time) and holds the controller's port: the secret is sent only then, never
// to a port whose engine is gone (another program, or a process that got its pid, may hold it now).
bool controller_owner_alive(const EngineView& engine, platform::Clock& clock);

// Whether an observation worker still runs (a test waits for it before its process ends).
bool observation_running();

// A complete new record for the generation, with the caller's proxied evidence; never fails.
// A stop request (the application ends) gives the steps not yet run the verdicts of no time left.
FaultEvidence run_fault_probes(const GuardContext& ctx, const Generation& generation, const ProbeEvidence& proxied,
                               std::uint64_t started_at_ms, platform::Clock::Duration deadline,
                               std::stop_token stop = {});

// The observation's lines ("Wi-Fi → 127.0.0.1:7890"), at most 12, names cut to 40 characters and
// hosts to 80 ("unknown" for a host with other characters than letters, digits and . : - _ [ ]).
// A stop request ends the reading before the next service.
std::vector<std::string> observe_service_proxies(std::stop_token stop = {});

}  // namespace velmoran::app::guard
