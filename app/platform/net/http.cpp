/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle and turns its outcome into a
 * response or a classified failure. While curl works, its callbacks collect the reply's head, pass
 * body bytes to the caller's sink and enforce the deadlines, the size cap and the address check.
 * They share one Exchange, where a callback that aborts the transfer first notes why. After the
 * transfer http_request looks at those notes before curl's own result, which would only say that a
 * callback gave up.
 */
#include "app/platform/net/http.h"
#include "core/text/ascii.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>

namespace velmoran::platform::net {

namespace {

// OpenSSL keeps its state until the process has ended: its own clean-up at exit would free that
// state under a TLS exchange still running on another thread (a probe in flight while the process
// exits), so it is told before main, ahead of any first use, not to register one.
[[maybe_unused]] const bool g_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Lives on http_request's stack for one call. The options and the sink are borrowed, which holds
// because curl_easy_perform returns only when the callbacks are done.
struct Exchange {
  const HttpOptions* options;
  const BodySink* sink;
  Clock::Duration deadline{};
  std::optional<Clock::Duration> connect_deadline{};
  CURL* handle = nullptr;
  bool timed_out = false;
  bool sink_refused = false;
  bool error_status = false;
  bool refused_connection = false;
  bool too_large = false;
  bool status_line_seen = false;
  long head_status = 0;  // set when a final (non-1xx) head has ended
  // Body bytes of the current response, counted as curl delivers them, so after gzip decoding;
  // each final head sets it back to zero.
  std::uint64_t received = 0;
  HttpHead head{};  // the head being read; the last final one once it has ended
};

void curl_global_once() {
  // Threads that arrive during the first call wait here until curl is initialised, so no handle is
  // made before that.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long response_code(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool is_redirect(long status) { return status >= 300 && status <= 399; }

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A blank line ends a head. Codes 100 to 199 are interim and skipped; a code below 100 is the 0
  // curl gives when it has no status, and counts as final.
  if (line == "\r\n" || line == "\n") {
    const long code = response_code(x.handle);
    if (code >= 200 || code < 100) {
      x.head_status = code;
      x.head.status = code;
      x.received = 0;
      // Called for every final head, so a followed redirect reports its own head before the one it
      // leads to.
      if (x.options->on_head) x.options->on_head(x.head);
      // A body announced past the cap is refused before it comes (a redirect's own body aside).
      if (x.options->max_body && x.head.content_length && *x.head.content_length > *x.options->max_body &&
          !is_redirect(code) && code < 400) {
        x.too_large = true;
        // Any count other than the one passed in makes curl end the transfer with a write error;
        // too_large tells http_request the real reason.
        return 0;
      }
    }
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx response, only the last one counts).
    x.status_line_seen = true;
    x.head = HttpHead{};
    // The reason keeps the code: "HTTP/1.1 404 Not Found" gives "404 Not Found".
    if (const auto sp = line.find(' '); sp != std::string_view::npos) x.head.reason = std::string(line.substr(sp + 1));
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  // Names are stored in lower case, so look them up that way; repeated fields stay as separate
  // entries in the order they came.
  std::string name = core::text::ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (name == "content-length") {
    const std::string_view v = trim_blanks(value);
    std::uint64_t total = 0;
    // The whole value has to be one number that fits: "12, 12" or an overflowing one leaves
    // content_length unset, and the cap then rests on the count in on_body alone.
    if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), total);
        ec == std::errc() && p == v.data() + v.size())
      x.head.content_length = total;
  }
  x.head.fields.emplace_back(std::move(name), std::string(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t bytes = size * n;
  // An error reply without a body never gets here and simply completes; both ways http_request
  // answers with a response, not a failure.
  if (response_code(x.handle) >= 400) {
    // The body of an error status is not wanted: the exchange ends at its head.
    x.error_status = true;
    return 0;
  }
  // Checked before the sink sees the chunk: with a cap of 100 and 90 received, 10 more bytes pass,
  // while 20 more are refused whole.
  if (x.options->max_body && !is_redirect(response_code(x.handle)) && x.received + bytes > *x.options->max_body) {
    x.too_large = true;
    return 0;
  }
  x.received += bytes;
  // Without a sink the body is counted and thrown away. A sink that answers Stop has already been
  // given this chunk.
  if (x.sink && *x.sink && (*x.sink)(std::string_view(data, bytes)) == BodyNext::Stop) {
    x.sink_refused = true;
    return 0;
  }
  return bytes;
}

// Checks the deadlines on the caller's clock, beside curl's own timeouts, which run on real time.
// A non-zero answer aborts the transfer.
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
    // Zero means that no connection has been made yet; after that only the overall deadline counts
    // here.
    if (connected == 0) {
      x.timed_out = true;
      return 1;
    }
  }
  return 0;
}

// Gives the address without its port, or an empty text for a family other than IPv4 and IPv6.
std::string address_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  else if (addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Every connection is put to the caller's check before it is made, whatever the name resolved to.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& x = *static_cast<Exchange*>(user);
  // Behind a proxy the address checked is the proxy's, since that is where the socket connects.
  if (purpose == CURLSOCKTYPE_IPCXN && x.options->allow_connection &&
      !x.options->allow_connection(address_text(&address->addr))) {
    x.refused_connection = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

long millis(Clock::Duration d) {
  // Curl reads a timeout of 0 as "use the default", so a shorter wait is raised: 0.4 ms is cut to
  // 0 and becomes 1.
  return static_cast<long>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Only refines a failure whose kind http_request has already chosen; a failed connect, for one,
// has a kind of its own and lands in Other here.
HttpFailure::Cause cause_of(CURLcode rc) {
  using Cause = HttpFailure::Cause;
  switch (rc) {
    case CURLE_URL_MALFORMAT: return Cause::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return Cause::Unsupported;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Cause::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return Cause::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return Cause::TooManyRedirects;
    case CURLE_PROXY: return Cause::Proxy;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR: return Cause::BadReply;
    default: return Cause::Other;
  }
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
  // The file scheme is open to the first URL only: the redirect list below never has it, so a
  // redirect cannot lead to a local file.
  const std::string protocols = options.allow_file ? std::string(web) + ",file" : std::string(web);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   options.https_only || options.redirect_https_only ? "https" : "http,https");
  // The proxy is always explicit: none, or the one given; the environment's never counts.
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");
  // An empty list overrides the environment's no_proxy, so the given proxy serves every host; "*"
  // keeps every host off a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, options.proxy ? "" : "*");
  // With no redirects allowed, a 3xx reply is itself the answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // Keeps curl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Each redirect hop then opens a connection of its own, and so passes through open_socket too.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(options.overall));
  if (options.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(*options.connect));
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (options.http1) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.allow_connection) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Curl calls on_progress only when progress is switched on, and the deadlines depend on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (options.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (options.body) {
    headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no 100-continue
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    // Curl does not copy these bytes, so the body has to stay unchanged until the transfer ends.
    // The size set above lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body->data());
  }
  // A plain GET is curl's default, but a body turns the request into a POST, so a GET with a body
  // has to be named.
  if (!options.method.empty() && (options.method != "GET" || options.body))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  // Everything wanted from the handle is copied out before the clean-up below, the effective URL
  // included, as its text belongs to the handle.
  long os_error = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
  long connect_status = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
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

  auto failure = [&](HttpFailure::Kind kind, std::string text, long status = 0) {
    HttpFailure f{kind, std::move(text), status};
    f.os_error = static_cast<int>(os_error);
    f.cause = cause_of(rc);
    // Zero means that no proxy answered a CONNECT. A refusal such as 407 is put down to the proxy,
    // whatever curl's code says.
    if (connect_status != 0 && (connect_status < 200 || connect_status >= 300)) f.cause = HttpFailure::Cause::Proxy;
    f.connect_status = connect_status;
    f.status_line_seen = x.status_line_seen;
    return std::unexpected(std::move(f));
  };
  // The order matters: the callbacks' own reasons come before curl's codes, and a timeout comes
  // first, whether our clock or curl's found it.
  if (x.timed_out || rc == CURLE_OPERATION_TIMEDOUT)
    return failure(HttpFailure::Kind::Timeout, "operation timed out", x.head_status);
  if (x.refused_connection) return failure(HttpFailure::Kind::Refused, "connection refused by the caller's check");
  if (x.too_large) return failure(HttpFailure::Kind::TooLarge, "the body passed its size limit", x.head_status);
  if (x.sink_refused) return failure(HttpFailure::Kind::Sink, detail, x.head_status);
  if (rc == CURLE_COULDNT_CONNECT) return failure(HttpFailure::Kind::Connect, detail);
  // An error status ends the exchange at its head on purpose: that is its answer.
  if (rc != CURLE_OK && !(x.error_status && rc == CURLE_WRITE_ERROR))
    return failure(HttpFailure::Kind::Transport, detail, x.head_status);
  // After redirects this is the last head, since each new status line starts an empty one.
  response.reason = std::move(x.head.reason);
  response.fields = std::move(x.head.fields);
  return response;
}

}  // namespace velmoran::platform::net
