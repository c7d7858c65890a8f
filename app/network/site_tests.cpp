#include "app/network/site_tests.h"
#include "app/network/texts.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/json/writer.h"

namespace velmoran::app::network {

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The failure's code: its description's words first, then the kind of failure.
std::string failure_code(CURLcode rc, const char* errbuf, long connect_code) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (has_any(text, {"timed out", "timeout", "deadline"})) return "timeout";
  if (has_any(text, {"tls", "certificate", "ssl"})) return "tls";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "dns";
    case CURLE_COULDNT_CONNECT: return "connection";
    case CURLE_TOO_MANY_REDIRECTS: return "redirect";
    default: break;
  }
  if (rc == CURLE_PROXY || (connect_code != 0 && (connect_code < 200 || connect_code >= 300))) return "proxy";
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
  curl_global_once();
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    result.status = "error";
    result.error = "network";
    return result;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url(target->url);
  const std::string proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // never the environment's exceptions
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const auto start = clock.monotonic();
  const CURLcode rc = curl_easy_perform(h);
  const auto end = clock.monotonic();
  long status = 0, connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_cleanup(h);
  if (rc == CURLE_OK && status > 0) {
    const auto latency = end > start ? end - start : platform::Clock::Duration::zero();
    result.latency_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    result.http_status = status;
    if (status < 400)
      result.status = "ok";
    else if (status == 401 || status == 403 || status == 429)
      result.status = "restricted";
    else
      result.status = "http_error";
    return result;
  }
  result.status = "error";
  result.error = failure_code(rc, errbuf, connect_code);
  return result;
}

}  // namespace velmoran::app::network
