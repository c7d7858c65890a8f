/*
 * Sends one HEAD request for a site through the local mixed port and sorts the outcome into a
 * status word, with an error code when no HTTP answer came. The id is looked up before the engine
 * flag is read, so an unknown id is refused even while the engine is stopped. Past that lookup,
 * failures travel inside a successful Result, so callers must read its status. The JSON function
 * prints unset optionals as null, keeping the set of keys fixed.
 */
#include "app/network/site_tests.h"
#include "app/network/texts.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/platform/net/http.h"
#include "core/json/writer.h"

namespace velmoran::app::network {

namespace {

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The failure's code: its description's words first, then the kind of failure.
std::string failure_code(const platform::net::HttpFailure& f) {
  using Kind = platform::net::HttpFailure::Kind;
  using Cause = platform::net::HttpFailure::Cause;
  std::string text = f.text;
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // The first match wins, so order decides mixed cases: a TLS handshake that timed out gives
  // "timeout", and a failed connect whose text says "timed out" does too, not "connection".
  if (f.kind == Kind::Timeout || has_any(text, {"timed out", "timeout", "deadline"})) return "timeout";
  if (f.cause == Cause::Tls || has_any(text, {"tls", "certificate", "ssl"})) return "tls";
  if (f.cause == Cause::Resolve) return "dns";
  if (f.kind == Kind::Connect) return "connection";
  if (f.cause == Cause::TooManyRedirects) return "redirect";
  if (f.cause == Cause::Proxy) return "proxy";
  return "network";
}

}  // namespace

std::string site_test_result_json(const SiteTestResult& r) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("status");
  w.string(r.status);
  w.key("http_status");
  if (r.http_status)
    w.signed_integer(*r.http_status);
  else
    w.null();
  w.key("latency_ms");
  if (r.latency_ms)
    w.unsigned_integer(*r.latency_ms);
  else
    w.null();
  w.key("error");
  if (r.error)
    w.string(*r.error);
  else
    w.null();
  w.end_object();
  return w.take();
}

[[nodiscard]] Result<SiteTestResult> run_site_test(std::string_view id, std::uint16_t mixed_port, bool engine_running,
                                                   std::span<const SiteTarget> targets, SiteTestLimits limits,
                                                   platform::Clock& clock) {
  const auto target = std::find_if(targets.begin(), targets.end(), [&](const SiteTarget& t) { return t.id == id; });
  if (target == targets.end()) return fail(texts::unsupported_site_target());
  SiteTestResult result;
  result.id = std::string(id);
  if (!engine_running) {
    result.status = "error";
    result.error = "core_stopped";
    return result;
  }
  platform::net::HttpOptions o;
  o.clock = &clock;
  o.proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  o.head = true;
  o.max_redirects = 3;
  o.connect = limits.connect;
  o.overall = limits.overall;
  const auto start = clock.monotonic();
  const auto answer = platform::net::http_request(std::string(target->url), o);
  const auto end = clock.monotonic();
  if (answer && answer->status > 0) {
    const long status = answer->status;
    // Clamped at zero because a negative count cast to unsigned would become a huge latency. The
    // span covers redirects too.
    const auto latency = end > start ? end - start : platform::Clock::Duration::zero();
    result.latency_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    result.http_status = status;
    // Redirect codes left in the final answer also count as "ok"; 404 and 500 both give
    // "http_error".
    if (status < 400)
      result.status = "ok";
    else if (status == 401 || status == 403 || status == 429)
      result.status = "restricted";
    else
      result.status = "http_error";
    return result;
  }
  result.status = "error";
  // An answer with status 0 holds no failure to classify, hence the fixed code.
  result.error = answer ? std::string("network") : failure_code(answer.error());
  return result;
}

}  // namespace velmoran::app::network
