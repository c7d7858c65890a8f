#pragma once
// Site reachability: whether a well-known site answers through the engine's own mixed port (the
// path proxied traffic takes: engine, current outbound, remote site). One HEAD request per test,
// through the engine as an HTTP proxy (CONNECT for HTTPS), at most 3 redirects, a connect limit
// of 3 s and 8 s for the whole exchange. Talks neither to the controller nor to the system proxy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::network {

struct SiteTarget {
  std::string_view id;
  std::string_view url;
};

// The sites of the connectivity check, by id.
inline constexpr SiteTarget kSiteTargets[] = {
    {"google", "https://www.google.com/"},
    {"youtube", "https://www.youtube.com/"},
    {"github", "https://github.com/"},
    {"x", "https://x.com/"},
};

struct SiteTestLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds overall{8000};
};

struct SiteTestResult {
  std::string id;
  std::string status;  // "ok", "restricted", "http_error" or "error"
  std::optional<long> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string>
      error;  // for "error": core_stopped, timeout, tls, dns, connection, redirect, proxy, network
};

// {"id","status","http_status","latency_ms","error"}
std::string site_test_result_json(const SiteTestResult& r);

// Tests the site `id` through the mixed port. Fails only for an id that is not in `targets`
// ("Unsupported connectivity test target"); an engine that does not run gives the result
// "error"/"core_stopped" without a request.
[[nodiscard]] Result<SiteTestResult> run_site_test(std::string_view id, std::uint16_t mixed_port, bool engine_running,
                                                   std::span<const SiteTarget> targets = kSiteTargets,
                                                   SiteTestLimits limits = {},
                                                   platform::Clock& clock = platform::system_clock());

}  // namespace velmoran::app::network
