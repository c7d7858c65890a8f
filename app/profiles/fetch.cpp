#include "app/profiles/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/profiles/texts.h"
#include "core/text/ascii.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::app::profiles {

namespace {

using core::CoreError;
using Clock = std::chrono::steady_clock;

// The word that names a transport failure in "Subscription fetch failed: {}".
std::unexpected<CoreError> transport_failure(std::string_view word) {
  return std::unexpected(CoreError::network(texts::fetch_failed(word)));
}

std::unexpected<CoreError> body_failure(core::Message reason) {
  return std::unexpected(CoreError::network(texts::read_body(std::move(reason))));
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// What one request of the chain saw.
struct Exchange {
  const DirectGetOptions* options = nullptr;
  bool first_request = true;
  bool original_private = false;  // the first request's server was a private address
  bool refused_private = false;   // a redirect led into a private address

  long status = 0;
  bool status_line_seen = false;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final header block
  std::optional<std::string> location;

  bool aborted_for_status = false;  // the body is not wanted (error status or redirect)
  bool too_big = false;
  std::string body;

  bool is_redirect() const { return status >= 300 && status <= 398 && location.has_value(); }
};

bool private_by_policy(const Exchange& ex, std::string_view ip) {
  return ex.options->is_private ? ex.options->is_private(ip) : is_private_address(ip);
}

std::string address_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every connection is checked before it is made, so that a redirect cannot reach an address
// inside the user's network from a server outside it, whatever its name resolves to.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const bool is_private = private_by_policy(ex, address_text(&address->addr));
    if (ex.first_request) {
      ex.original_private = ex.original_private || is_private;
    } else if (is_private && !ex.original_private) {
      ex.refused_private = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx response, only the last one counts).
    ex.status_line_seen = true;
    ex.headers.clear();
    ex.location.reset();
    const std::size_t sp = line.find(' ');
    ex.status = 0;
    if (sp != std::string_view::npos) {
      auto code = core::text::parse_plus_decimal(line.substr(sp + 1, 3), 999);
      if (code) ex.status = static_cast<long>(*code);
    }
    return n;
  }
  if (line.empty()) {
    if (ex.status >= 200 || ex.status == 0) ex.headers_done = ex.status_line_seen;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  const std::string_view value = line.substr(colon + 1);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "location" && !ex.location) {
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    ex.location = std::string(v);
  }
  ex.headers.emplace_back(std::move(lower), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex.status >= 400 || ex.is_redirect()) {
    // The status decides; the body is not read.
    ex.aborted_for_status = true;
    return 0;
  }
  const std::size_t cap = ex.options->max_body_bytes;
  if (ex.body.size() + n > cap) {
    ex.too_big = true;
    if (ex.options->truncate_body) ex.body.append(data, cap - ex.body.size());
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string_view transport_word(CURLcode code, const Exchange& ex) {
  switch (code) {
    // The scheme was checked before anything was sent: what curl refuses now is a response that
    // does not begin with an HTTP status line.
    case CURLE_UNSUPPORTED_PROTOCOL: return "BadStatus";
    case CURLE_URL_MALFORMAT: return "InvalidUrl";
    case CURLE_COULDNT_RESOLVE_HOST: return "Dns";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return "ConnectionFailed";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR: return ex.status_line_seen ? "BadHeader" : "BadStatus";
    default: return "Io";
  }
}

}  // namespace

bool is_private_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    auto in = [&](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) ||   // 0.0.0.0/8
           in(0x0A000000, 8) ||   // 10/8
           in(0x64400000, 10) ||  // 100.64/10
           in(0x7F000000, 8) ||   // 127/8
           in(0xA9FE0000, 16) ||  // 169.254/16
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16);    // 192.168/16
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                         // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                         // fe80::/10
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) {  // ::ffff:a.b.c.d
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return is_private_address(buf);
  }
  return false;
}

std::optional<core::TrafficInfo> parse_subscription_userinfo(std::string_view value) {
  value = core::text::trim(value);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  core::TrafficInfo info;
  bool any = false;
  while (true) {
    const std::size_t semi = value.find(';');
    const std::string_view piece = core::text::trim(value.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos) {
      const std::string_view key = core::text::trim(piece.substr(0, eq));
      const auto number = core::text::parse_plus_decimal(core::text::trim(piece.substr(eq + 1)), UINT64_MAX);
      if (number) {
        std::string lower(key);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        std::uint64_t* field = lower == "upload"     ? &info.upload
                               : lower == "download" ? &info.download
                               : lower == "total"    ? &info.total
                               : lower == "expire"   ? &info.expire
                                                     : nullptr;
        if (field) {
          *field = *number;
          any = true;
        }
      }
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  if (!any) return std::nullopt;
  return info;
}

bool is_subscription_url(std::string_view url) {
  auto parsed = core::url::Url::parse(url);
  return parsed && is_http_scheme(parsed->scheme()) && parsed->host_record() && !parsed->host_record()->text.empty();
}

[[nodiscard]] std::expected<DirectGetResponse, DirectGetFailure> direct_get(std::string_view url,
                                                                            const DirectGetOptions& options) {
  using Failure = DirectGetFailure;
  auto transport = [](std::string_view word) {
    return std::unexpected(Failure{Failure::Kind::Transport, std::string(word), 0});
  };
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!global_ready) return transport("Io");

  // Only http and https, whoever asks: nothing is sent for any other scheme.
  auto current = core::url::Url::parse(url);
  if (!current) return transport("InvalidUrl");
  if (!is_http_scheme(current->scheme())) return transport("UnknownScheme");

  const auto deadline = Clock::now() + options.deadline;
  std::string target(url);  // the caller's text, unchanged, for the first request
  Exchange ex;
  ex.options = &options;
  for (int followed = 0;; ++followed) {
    std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
    if (!curl) return transport("Io");
    std::unique_ptr<curl_slist, SlistCloser> headers(curl_slist_append(nullptr, "Accept: */*"));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return transport("Io");

    ex.status = 0;
    ex.status_line_seen = ex.headers_done = ex.aborted_for_status = ex.too_big = false;
    ex.headers.clear();
    ex.location.reset();
    ex.body.clear();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(remaining, options.connect_timeout.count())));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

    const CURLcode rc = curl_easy_perform(c);
    ex.first_request = false;
    if (ex.refused_private) return transport("RedirectToPrivateAddress");
    if (ex.headers_done && ex.status >= 400) return std::unexpected(Failure{Failure::Kind::HttpStatus, {}, ex.status});
    if (ex.headers_done && ex.is_redirect()) {
      if (followed >= options.max_redirects) return transport("TooManyRedirects");
      auto next = core::url::Url::parse(*ex.location, &*current);
      if (!next) return transport("InvalidUrl");
      if (!is_http_scheme(next->scheme())) return transport("UnknownScheme");
      // A redirect may not drop the protection the original address had.
      if (current->scheme() == "https" && next->scheme() == "http") return transport("InsecureRedirect");
      current = std::move(next);
      target = current->href(/*exclude_fragment=*/true);
      continue;
    }
    if (ex.too_big && !options.truncate_body) return std::unexpected(Failure{Failure::Kind::BodyTooBig, {}, 0});
    if (rc != CURLE_OK && !(ex.too_big && rc == CURLE_WRITE_ERROR)) {
      if (ex.headers_done) return std::unexpected(Failure{Failure::Kind::BodyRead, curl_easy_strerror(rc), 0});
      return transport(transport_word(rc, ex));
    }
    if (!ex.headers_done) return transport("Io");
    break;
  }
  return DirectGetResponse{std::move(ex.headers), std::move(ex.body)};
}

[[nodiscard]] std::expected<FetchedBody, CoreError> fetch_subscription_body(std::string_view url,
                                                                            const FetchOptions& options) {
  DirectGetOptions get;
  get.deadline = options.deadline;
  get.ca_file = options.ca_file;
  get.is_private = options.is_private;
  auto response = direct_get(url, get);
  if (!response) {
    const DirectGetFailure& f = response.error();
    switch (f.kind) {
      case DirectGetFailure::Kind::Transport: return transport_failure(f.word);
      case DirectGetFailure::Kind::HttpStatus:
        return std::unexpected(CoreError::network(texts::fetch_http_status(f.status)));
      case DirectGetFailure::Kind::BodyTooBig: return body_failure(texts::body_too_big());
      case DirectGetFailure::Kind::BodyRead: return body_failure(core::Message::verbatim(f.word));
    }
  }
  FetchedBody out;
  for (const auto& [name, value] : response->headers) {
    if (name == "subscription-userinfo") {
      out.traffic = parse_subscription_userinfo(value);
      break;
    }
  }
  out.text = core::text::to_well_formed_utf8(response->body);
  return out;
}

[[nodiscard]] std::expected<FetchedSubscription, CoreError> fetch_subscription(std::string_view url,
                                                                               const FetchOptions& options) {
  auto body = fetch_subscription_body(url, options);
  if (!body) return std::unexpected(std::move(body.error()));
  auto content = core::share_links::convert_subscription_content(body->text);
  if (!content) return std::unexpected(std::move(content.error()));
  return FetchedSubscription{body->traffic, std::move(*content)};
}

}  // namespace velmoran::app::profiles
