#include "app/engine/bridge/controller.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/engine/bridge/texts.h"
#include "app/settings/language/message_language.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/text/utf8.h"

namespace velmoran::app::bridge {

std::expected<ControllerEndpoint, std::string> require_controller_endpoint(
    const std::optional<ControllerEndpoint>& snapshot) {
  if (!snapshot) return std::unexpected(localized(texts::core_not_running()));
  return *snapshot;
}

std::string controller_path(std::initializer_list<std::string_view> segments) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::string_view segment : segments) {
    while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    out.push_back('/');
    for (const char ch : segment) {
      const auto b = static_cast<unsigned char>(ch);
      const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                        b == '.' || b == '_' || b == '~';
      if (keep) {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
  }
  return out;
}

std::string controller_stream_url(const ControllerEndpoint& endpoint, std::string_view path) {
  const char joiner = path.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("ws://127.0.0.1:{}{}{}token={}", endpoint.port, path, joiner, endpoint.secret);
}

ControllerRequest controller_url_request(const ControllerClient& client, const ControllerEndpoint& endpoint,
                                         std::string_view method, std::string_view path) {
  return ControllerRequest(client, std::string(method), fmt::format("http://127.0.0.1:{}{}", endpoint.port, path),
                           endpoint.secret);
}

ControllerRequest controller_request(const ControllerEndpoint& endpoint, std::string_view method,
                                     std::string_view path) {
  return controller_url_request(ControllerClient{}, endpoint, method, path);
}

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks learn while one exchange runs.
struct Exchange {
  CURL* handle = nullptr;
  std::size_t body_limit = 0;
  bool head_done = false;  // the final (non-1xx) head has ended
  long status = 0;
  bool too_large = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {
      x->head_done = true;
      x->status = code;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x->status >= 400) return 0;  // the status decides; the body is not wanted
  if (x->body.size() + n > x->body_limit) {
    x->too_large = true;
    return 0;
  }
  x->body.append(data, n);
  return n;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// The failure of an exchange in the client's own words (curl's texts vary between versions).
std::string describe(CURLcode rc, const char* errbuf, long os_errno, const Exchange& x,
                     const ControllerRequest& request) {
  if (x.too_large) return fmt::format("response body exceeds {} bytes", x.body_limit);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fmt::format("operation timed out after {} ms", request.client().overall_limit.count());
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0)
    return fmt::format("connection failed: {}",
                       std::error_code(static_cast<int>(os_errno), std::system_category()).message());
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return detail;
}

}  // namespace

ControllerResult send_controller_request(const ControllerRequest& request, std::optional<std::string_view> json_body) {
  curl_global_once();
  EasyHandle easy;
  if (easy.h == nullptr)
    return std::unexpected(
        ControllerFailure{ControllerFailureKind::other, std::nullopt,
                          fmt::format("error sending request for url ({}): client unavailable", request.url())});
  Exchange x;
  x.handle = easy.h;
  x.body_limit = request.client().body_limit;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string authorization = "Authorization: " + request.authorization();

  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // The controller is on the loopback address: never through a proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.client().overall_limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

  easy.headers = curl_slist_append(easy.headers, authorization.c_str());
  if (json_body) {
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
  }
  if (request.method() != "GET" || json_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode rc = curl_easy_perform(h);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);

  if (x.head_done && x.status >= 400)
    return std::unexpected(ControllerFailure{ControllerFailureKind::status, static_cast<int>(x.status),
                                             fmt::format("{}: status code {}", request.url(), x.status)});
  if (rc == CURLE_OK && x.head_done) return ControllerResponse{static_cast<int>(x.status), std::move(x.body)};
  if (x.head_done)
    return std::unexpected(
        ControllerFailure{ControllerFailureKind::body, static_cast<int>(x.status),
                          fmt::format("error reading response body: {}", describe(rc, errbuf, os_errno, x, request))});
  ControllerFailureKind kind = ControllerFailureKind::other;
  if (rc == CURLE_COULDNT_CONNECT) kind = ControllerFailureKind::connect;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = ControllerFailureKind::timeout;
  const std::string detail = rc == CURLE_OK ? std::string("no response") : describe(rc, errbuf, os_errno, x, request);
  return std::unexpected(ControllerFailure{
      kind, std::nullopt, fmt::format("error sending request for url ({}): {}", request.url(), detail)});
}

std::expected<nlohmann::json, std::string> parse_controller_json(std::string_view body,
                                                                 const core::json::MemberFilter* keep) {
  std::string text;
  if (core::text::is_valid_utf8(body)) {
    text.assign(body);
  } else {
    text.reserve(body.size() + 16);
    for (std::size_t pos = 0; pos < body.size();) {
      const std::size_t start = pos;
      const char32_t cp = core::text::next_code_point(body, pos);
      if (cp == core::text::kInvalidCodePoint)
        core::text::append_utf8(text, 0xFFFD);
      else
        text.append(body.substr(start, pos - start));
    }
  }
  core::json::Reader reader(text);
  nlohmann::json value;
  const auto read = keep != nullptr ? core::json::read_any(reader, value, *keep) : core::json::read_any(reader, value);
  if (!read) return std::unexpected(read.error().to_string());
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().to_string());
  return value;
}

std::expected<nlohmann::json, std::string> controller_get_json(const ControllerEndpoint& endpoint,
                                                               std::string_view path, const ControllerClient& client,
                                                               const core::json::MemberFilter* keep) {
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    if (reply.error().kind == ControllerFailureKind::body)
      return std::unexpected(fmt::format("read {}: {}", path, reply.error().description));
    return std::unexpected(fmt::format("GET {}: {}", path, reply.error().description));
  }
  auto value = parse_controller_json(reply->body, keep);
  if (!value) return std::unexpected(fmt::format("decode {}: {}", path, value.error()));
  return value;
}

std::expected<void, std::string> close_connection(const ControllerEndpoint& endpoint, std::string_view id) {
  // "/connections/" with nothing after it is the whole collection: the engines close every
  // connection (and sing-box resets the network), so an empty id is never sent.
  if (id.empty()) return std::unexpected(std::string("close connection: no connection id"));
  auto reply = send_controller_request(controller_request(endpoint, "DELETE", controller_path({"/connections", id})));
  if (!reply) {
    if (reply.error().status) return std::unexpected(fmt::format("close connection: HTTP {}", *reply.error().status));
    return std::unexpected(fmt::format("close connection: {}", reply.error().description));
  }
  if (reply->status >= 300) return std::unexpected(fmt::format("close connection: HTTP {}", reply->status));
  return {};
}

}  // namespace velmoran::app::bridge
