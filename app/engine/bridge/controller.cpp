/*
 * Turns endpoints and paths into loopback requests to the engine's controller, runs each as one
 * blocking exchange and sorts the outcome into a reply or a typed failure. A JSON read goes from
 * controller_get_json through controller_get_text to send_controller_request, and the body then
 * passes through the UTF-8 repair before it is parsed. close_connection calls
 * send_controller_request directly, because it needs the status rather than a body. Nothing is
 * kept between calls: address, secret, owner, limits and clock all travel inside the request.
 */
#include "app/engine/bridge/controller.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/engine/bridge/texts.h"
#include "app/platform/net/http.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/text/utf8.h"

namespace velmoran::app::bridge {

[[nodiscard]] Result<ControllerEndpoint> require_controller_endpoint(
    const std::optional<ControllerEndpoint>& snapshot) {
  if (!snapshot) return fail(texts::core_not_running());
  return *snapshot;
}

std::string controller_path(std::initializer_list<std::string_view> segments) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::string_view segment : segments) {
    while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    // A segment with nothing left after the stripping still adds its slash, so {"/connections",
    // ""} gives "/connections/".
    out.push_back('/');
    for (const char ch : segment) {
      // Where char is signed, a byte of 0x80 or above would be negative, and the shift below would
      // then index outside kHex.
      const auto b = static_cast<unsigned char>(ch);
      const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                        b == '.' || b == '_' || b == '~';
      if (keep) {
        out.push_back(ch);
      } else {
        out.push_back('%');
        // High half first: "é" is the bytes C3 A9, and 0xC3 gives kHex[12] and kHex[3], hence
        // "%C3".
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

bool holder_still_there(const std::optional<platform::ProcessIdentity>& owner) {
  // An endpoint that names no owner passes, as there is no process to ask about.
  return !owner || platform::process_lives(*owner);
}

ControllerRequest controller_url_request(const ControllerClient& client, const ControllerEndpoint& endpoint,
                                         std::string_view method, std::string_view path) {
  // The owner goes along so that it is checked when the request is sent, which may be some time
  // after it was built.
  return ControllerRequest(client, std::string(method), fmt::format("http://127.0.0.1:{}{}", endpoint.port, path),
                           endpoint.secret, endpoint.owner);
}

ControllerRequest controller_request(const ControllerEndpoint& endpoint, std::string_view method,
                                     std::string_view path) {
  return controller_url_request(ControllerClient{}, endpoint, method, path);
}

namespace {

// The failure of an exchange in the client's own words (curl's texts vary between versions).
std::string describe(const platform::net::HttpFailure& f, bool too_large, const ControllerRequest& request) {
  using Kind = platform::net::HttpFailure::Kind;
  // Tested first because a stop by the sink also comes back as a failed exchange, whose own text
  // would not give the limit.
  if (too_large) return fmt::format("response body exceeds {} bytes", request.client().body_limit);
  if (f.kind == Kind::Timeout)
    return fmt::format("operation timed out after {} ms", request.client().overall_limit.count());
  // Without a system error number there is nothing to translate, so the failure's own text is used
  // instead.
  if (f.kind == Kind::Connect && f.os_error != 0)
    return fmt::format("connection failed: {}", std::error_code(f.os_error, std::system_category()).message());
  return f.text;
}

}  // namespace

ControllerResult send_controller_request(const ControllerRequest& request, std::optional<std::string_view> json_body) {
  if (!holder_still_there(request.holder()))
    return std::unexpected(ControllerFailure{ControllerFailureKind::connect, std::nullopt, std::string(kHolderGone)});
  platform::net::HttpOptions options;
  options.clock = request.client().clock;
  options.overall = request.client().overall_limit;
  options.method = request.method();
  options.headers = {"Authorization: " + request.authorization()};
  if (json_body) {
    options.headers.emplace_back("Content-Type: application/json");
    options.body = *json_body;
  }
  std::string body;
  bool too_large = false;
  const std::size_t limit = request.client().body_limit;
  // The only sink that stops an exchange is the size limit's.
  const auto reply = platform::net::http_request(request.url(), options, [&](std::string_view piece) {
    // Checked before the append, so the body never grows past the limit and one of exactly that
    // size is accepted: with a limit of 10, pieces of 6 and 4 bytes pass, while 6 and 5 stop at
    // the second.
    if (body.size() + piece.size() > limit) {
      too_large = true;
      return platform::net::BodyNext::Stop;
    }
    body.append(piece);
    return platform::net::BodyNext::More;
  });

  if (reply) {
    // A completed exchange with an error status is still a failure here; whatever body the engine
    // sent with it is dropped.
    if (reply->status >= 400)
      return std::unexpected(ControllerFailure{ControllerFailureKind::status, static_cast<int>(reply->status),
                                               fmt::format("{}: status code {}", request.url(), reply->status)});
    if (reply->status == 0)
      return std::unexpected(
          ControllerFailure{ControllerFailureKind::other, std::nullopt,
                            fmt::format("error sending request for url ({}): no response", request.url())});
    // Redirect statuses arrive here too, so a caller that does not count 3xx as success has to
    // test for it.
    return ControllerResponse{static_cast<int>(reply->status), std::move(body)};
  }
  const auto& failure = reply.error();
  // The head had arrived: an error status decides, else reading the body failed.
  if (failure.status >= 400)
    return std::unexpected(ControllerFailure{ControllerFailureKind::status, static_cast<int>(failure.status),
                                             fmt::format("{}: status code {}", request.url(), failure.status)});
  // With a status from 1 to 399 the kind is `body` whatever ended the exchange: a 200 whose body
  // stalls until the time limit is not reported as `timeout`, though the description still says
  // that it timed out.
  if (failure.status != 0)
    return std::unexpected(
        ControllerFailure{ControllerFailureKind::body, static_cast<int>(failure.status),
                          fmt::format("error reading response body: {}", describe(failure, too_large, request))});
  using Kind = platform::net::HttpFailure::Kind;
  // No head arrived, so there is no status to pass on, and only the failure's kind tells the cases
  // apart.
  ControllerFailureKind kind = ControllerFailureKind::other;
  if (failure.kind == Kind::Connect) kind = ControllerFailureKind::connect;
  if (failure.kind == Kind::Timeout) kind = ControllerFailureKind::timeout;
  return std::unexpected(ControllerFailure{
      kind, std::nullopt,
      fmt::format("error sending request for url ({}): {}", request.url(), describe(failure, too_large, request))});
}

std::string controller_json_text(std::string_view body) {
  if (core::text::is_valid_utf8(body)) return std::string(body);
  std::string text;
  // U+FFFD takes three bytes in UTF-8, so the text can outgrow the body; this is a starting size,
  // not a bound.
  text.reserve(body.size() + 16);
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t start = pos;
    // The call moves pos past what it read. The loop has no step of its own and ends only through
    // that progress.
    const char32_t cp = core::text::next_code_point(body, pos);
    if (cp == core::text::kInvalidCodePoint)
      core::text::append_utf8(text, 0xFFFD);
    else
      text.append(body.substr(start, pos - start));
  }
  return text;
}

[[nodiscard]] Result<nlohmann::json> parse_controller_json(std::string_view body) {
  // The reader works on the repaired text, so positions in its errors refer to this text and not
  // to the bytes received.
  const std::string text = controller_json_text(body);
  core::json::Reader reader(text);
  nlohmann::json value;
  if (auto read = core::json::read_any(reader, value); !read)
    return fail(core::Message::verbatim(read.error().to_string()));
  // Reading one value does not show that the body ends there; this turns away trailing content, as
  // in "{} x".
  if (auto s = reader.finish(); !s) return fail(core::Message::verbatim(s.error().to_string()));
  return value;
}

[[nodiscard]] Result<std::string> controller_get_text(const ControllerEndpoint& endpoint, std::string_view path,
                                                      const ControllerClient& client) {
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    if (reply.error().kind == ControllerFailureKind::body)
      return fail(texts::read_failed(path, reply.error().description));
    return fail(texts::get_failed(path, reply.error().description));
  }
  // Moved out of the local reply, since a body can be as large as the client's limit.
  return std::move(reply->body);
}

[[nodiscard]] Result<nlohmann::json> controller_get_json(const ControllerEndpoint& endpoint, std::string_view path,
                                                         const ControllerClient& client) {
  auto body = controller_get_text(endpoint, path, client);
  // Passed on unchanged, because the text already names the path and the step that failed.
  if (!body) return fail(body.error());
  auto value = parse_controller_json(*body);
  if (!value) return fail(texts::decode_failed(path, value.error()));
  return value;
}

[[nodiscard]] Result<> close_connection(const ControllerEndpoint& endpoint, std::string_view id) {
  // "/connections/" with nothing after it is the whole collection: the engines close every
  // connection (and sing-box resets the network), so an empty id is never sent.
  if (id.empty()) return fail(texts::close_without_id());
  auto reply = send_controller_request(controller_request(endpoint, "DELETE", controller_path({"/connections", id})));
  if (!reply) {
    if (reply.error().status) return fail(texts::close_status(*reply.error().status));
    return fail(texts::close_failed(reply.error().description));
  }
  // Sending fails by itself only from 400 up, so this catches the rest: a 302 becomes an error
  // with its number, while a 204 is success.
  if (reply->status >= 300) return fail(texts::close_status(reply->status));
  return {};
}

}  // namespace velmoran::app::bridge
