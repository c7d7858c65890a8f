#include "app/platform/net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <fmt/format.h>

#include <mutex>

namespace velmoran::platform::net {

namespace {

// OpenSSL keeps its state until the process has ended: its own clean-up at exit would free that
// state under a TLS exchange still running on another thread (a probe in flight while the process
// exits), so it is told before main, ahead of any first use, not to register one.
[[maybe_unused]] const bool g_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct Exchange {
  const HttpOptions* options;
  const BodySink* sink;
  Clock::Duration deadline{};
  std::optional<Clock::Duration> connect_deadline{};
  CURL* handle = nullptr;
  bool timed_out = false;
  bool sink_refused = false;
  bool error_status = false;
  long head_status = 0;  // set when a final (non-1xx) head has ended
};

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long response_code(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    const long code = response_code(x.handle);
    if (code >= 200 || code < 100) x.head_status = code;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t bytes = size * n;
  if (response_code(x.handle) >= 400) {
    x.error_status = true;
    return bytes;  // the body of an error status is not wanted
  }
  if (x.sink && *x.sink && (*x.sink)(std::string_view(data, bytes)) == BodyNext::Stop) {
    x.sink_refused = true;
    return 0;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  const auto now = x.options->clock->monotonic();
  if (now >= x.deadline) {
    x.timed_out = true;
    return 1;
  }
  if (x.connect_deadline && now >= *x.connect_deadline) {
    curl_off_t connected = 0;
    curl_easy_getinfo(x.handle, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
      x.timed_out = true;
      return 1;
    }
  }
  return 0;
}

long millis(Clock::Duration d) {
  return static_cast<long>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

[[nodiscard]] std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpOptions& options,
                                                                    const BodySink& sink) {
  curl_global_once();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "could not create an HTTP client"});
  Exchange x{&options, &sink};
  x.handle = h;
  const auto start = options.clock->monotonic();
  x.deadline = start + options.overall;
  if (options.connect) x.connect_deadline = start + *options.connect;
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  for (const auto& line : options.headers) headers = curl_slist_append(headers, line.c_str());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const char* web = options.https_only ? "https" : "http,https";
  const std::string protocols = options.allow_file ? std::string(web) + ",file" : std::string(web);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, web);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  // The proxy is always explicit: none, or the one given; the environment's never counts.
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");
  if (!options.proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(options.overall));
  if (options.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(*options.connect));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (options.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (options.body) {
    headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no 100-continue
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body->data());
  }
  if (!options.method.empty() && (options.method != "GET" || options.body))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  long os_error = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
  HttpResponse response;
  response.status = response_code(h);
  if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.url = effective;
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) response.redirected_from = url;
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (x.timed_out || rc == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(HttpFailure{HttpFailure::Kind::Timeout, "operation timed out", x.head_status});
  if (x.sink_refused) return std::unexpected(HttpFailure{HttpFailure::Kind::Sink, detail, x.head_status});
  if (rc == CURLE_COULDNT_CONNECT)
    return std::unexpected(HttpFailure{HttpFailure::Kind::Connect, detail, 0, static_cast<int>(os_error)});
  if (rc != CURLE_OK) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, detail, x.head_status});
  return response;
}

}  // namespace velmoran::platform::net
