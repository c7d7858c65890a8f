/*
 * Downloads a subscription over HTTP and turns the reply into profile content plus optional usage
 * figures. Control runs through three layers: fetch_subscription converts the text it gets from
 * fetch_subscription_body, which in turn calls direct_get for the exchange itself. direct_get
 * loops over the redirects, carrying from hop to hop the current URL, one fixed deadline and
 * whether the first server was private. Its failures stay language-neutral words and kinds, and
 * the layer above turns them into network errors.
 */
#include "app/profiles/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/platform/net/http.h"
#include "app/profiles/texts.h"
#include "core/text/ascii.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::app::profiles {

namespace {

using core::CoreError;

// The word that names a transport failure in "Subscription fetch failed: {}".
std::unexpected<CoreError> transport_failure(std::string_view word) {
  return std::unexpected(CoreError::network(texts::fetch_failed(word)));
}

std::unexpected<CoreError> body_failure(core::Message reason) {
  return std::unexpected(CoreError::network(texts::read_body(std::move(reason))));
}

// The comparison is exact, so the scheme must come in lower case and without its colon.
bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The word that names a transport failure of one request in "Subscription fetch failed: {}".
std::string_view transport_word(const platform::net::HttpFailure& f) {
  using Kind = platform::net::HttpFailure::Kind;
  using Cause = platform::net::HttpFailure::Cause;
  // The kind is tested before the cause, so a failed connection gets this word whatever cause it
  // carries.
  if (f.kind == Kind::Connect) return "ConnectionFailed";
  switch (f.cause) {
    // The scheme was checked before anything was sent: what the client refuses now is a response
    // that does not begin with an HTTP status line.
    case Cause::Unsupported: return "BadStatus";
    case Cause::BadUrl: return "InvalidUrl";
    case Cause::Resolve: return "Dns";
    case Cause::Tls: return "ConnectionFailed";
    // The same cause splits on progress: a reply that broke before a status line was seen is a bad
    // status, a later one a bad header.
    case Cause::BadReply: return f.status_line_seen ? "BadHeader" : "BadStatus";
    default: return "Io";
  }
}

}  // namespace

// Tries the text as IPv4 first, then as IPv6. Text that is neither, such as a host name, gives
// false.
bool is_private_address(std::string_view ip) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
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
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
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

// Cuts the value at semicolons and reads each piece as key=number. A bad piece is skipped by
// itself, while one control or non-ASCII byte voids the whole value.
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
      // The limit makes a figure above UINT64_MAX unusable instead of letting it wrap.
      const auto number = core::text::parse_plus_decimal(core::text::trim(piece.substr(eq + 1)), UINT64_MAX);
      if (number) {
        const std::string lower = core::text::ascii_lower(key);
        // An unknown key gives null and is ignored. A repeated key overwrites the earlier figure,
        // so "total=1;total=2" yields 2.
        std::uint64_t* field = lower == "upload"     ? &info.upload
                               : lower == "download" ? &info.download
                               : lower == "total"    ? &info.total
                               : lower == "expire"   ? &info.expire
                                                     : nullptr;
        if (field) {
          *field = *number;
          // Set for a known key with a usable number, zero included: "total=0" returns figures,
          // "other=9" alone returns none.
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

// Each turn of the loop sends one request and then sorts its outcome in a fixed order: refused
// address, error status, redirect, oversized body, broken exchange, success. The loop has no
// condition of its own and ends by returning.
[[nodiscard]] std::expected<DirectGetResponse, DirectGetFailure> direct_get(std::string_view url,
                                                                            const DirectGetOptions& options) {
  using Failure = DirectGetFailure;
  auto transport = [](std::string_view word) {
    return std::unexpected(Failure{Failure::Kind::Transport, std::string(word), 0});
  };
  // Only http and https, whoever asks: nothing is sent for any other scheme.
  auto current = core::url::Url::parse(url);
  if (!current) return transport("InvalidUrl");
  if (!is_http_scheme(current->scheme())) return transport("UnknownScheme");

  platform::Clock& clock = *options.clock;
  // Fixed once before the loop, so redirects share the time: each request gets only what is left,
  // and a slow first hop shortens the next.
  const auto deadline = clock.monotonic() + options.deadline;
  std::string target(url);  // the caller's text, unchanged, for the first request
  bool first_request = true;
  bool original_private = false;  // the first request's server was a private address
  auto is_private = [&](std::string_view ip) {
    return options.is_private ? options.is_private(ip) : is_private_address(ip);
  };
  for (int followed = 0;; ++followed) {
    const auto remaining = deadline - clock.monotonic();
    if (remaining <= platform::Clock::Duration::zero()) return transport("Io");
    platform::net::HttpHead head;
    bool head_done = false;
    bool too_big = false;
    std::string body;
    platform::net::HttpOptions o;
    o.clock = &clock;
    o.overall = remaining;
    o.connect = std::min<platform::Clock::Duration>(remaining, options.connect_timeout);
    o.headers = {"Accept: */*", fmt::format("User-Agent: {}", kUserAgent)};
    o.gzip = true;
    o.http1 = true;
    o.ca_file = options.ca_file;
    // Every connection is checked before it is made, so that a redirect cannot reach an address
    // inside the user's network from a server outside it, whatever its name resolves to.
    o.allow_connection = [&](std::string_view ip) {
      // The first request may connect anywhere and only records whether it touched a private
      // address; a later public address does not clear that. Redirected requests reach a private
      // address only if it was recorded.
      const bool inside = is_private(ip);
      if (first_request) {
        original_private = original_private || inside;
        return true;
      }
      return !inside || original_private;
    };
    o.on_head = [&](const platform::net::HttpHead& h) {
      head = h;
      head_done = true;
    };
    // The first Location field wins, and only trailing blanks are cut from it.
    auto location = [&]() -> std::optional<std::string> {
      for (const auto& [name, value] : head.fields) {
        if (name != "location") continue;
        std::string_view v = value;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return std::string(v);
      }
      return std::nullopt;
    };
    // Both the status and a Location are needed, so a 304 without one is handled as an ordinary
    // response.
    auto is_redirect = [&] { return head.status >= 300 && head.status <= 398 && location().has_value(); };
    auto answer = platform::net::http_request(target, o, [&](std::string_view piece) {
      // A redirect's status decides; its body is not read.
      if (is_redirect()) return platform::net::BodyNext::Stop;
      // A body of exactly the limit passes. With a limit of 10, 8 bytes held and a piece of 5,
      // truncation appends 2. The subtraction cannot wrap, since the body held never exceeds the
      // limit.
      if (body.size() + piece.size() > options.max_body_bytes) {
        too_big = true;
        if (options.truncate_body) body.append(piece.substr(0, options.max_body_bytes - body.size()));
        return platform::net::BodyNext::Stop;
      }
      body.append(piece);
      return platform::net::BodyNext::More;
    });
    // Cleared only after the request returns, so every connection tried for the first URL counts
    // as the original server.
    first_request = false;
    using Kind = platform::net::HttpFailure::Kind;
    if (!answer && answer.error().kind == Kind::Refused) return transport("RedirectToPrivateAddress");
    if (head_done && head.status >= 400) return std::unexpected(Failure{Failure::Kind::HttpStatus, {}, head.status});
    // Tested before the failure in answer, because stopping the sink on a redirect's body also
    // comes back as a failure.
    if (head_done && is_redirect()) {
      // With a limit of 4, the fifth redirect fails here, after five requests.
      if (followed >= options.max_redirects) return transport("TooManyRedirects");
      auto next = core::url::Url::parse(*location(), &*current);
      if (!next) return transport("InvalidUrl");
      if (!is_http_scheme(next->scheme())) return transport("UnknownScheme");
      // A redirect may not drop the protection the original address had.
      if (current->scheme() == "https" && next->scheme() == "http") return transport("InsecureRedirect");
      // Moves on only after the Location was resolved against the old URL and the schemes
      // compared. The https rule thus holds between neighbouring hops: http to https to http fails
      // at the second redirect.
      current = std::move(next);
      target = current->href(/*exclude_fragment=*/true);
      continue;
    }
    if (too_big && !options.truncate_body) return std::unexpected(Failure{Failure::Kind::BodyTooBig, {}, 0});
    // When truncating, the Sink failure is this code's own stop and the shortened body is a
    // success. Any other failure is split by whether the head had arrived.
    if (!answer && !(too_big && answer.error().kind == Kind::Sink)) {
      if (head_done) return std::unexpected(Failure{Failure::Kind::BodyRead, answer.error().text, 0});
      return transport(transport_word(answer.error()));
    }
    if (!head_done) return transport("Io");
    return DirectGetResponse{std::move(head.fields), std::move(body)};
  }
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
  // The first such header decides, even if its value is unusable.
  for (const auto& [name, value] : response->headers) {
    if (name == "subscription-userinfo") {
      out.traffic = parse_subscription_userinfo(value);
      break;
    }
  }
  // The text can be longer than the bytes received: one ill-formed byte may become the three bytes
  // of U+FFFD.
  out.text = core::text::to_well_formed_utf8(response->body);
  return out;
}

// The usage figures are returned only together with converted content; if conversion fails they
// are dropped.
[[nodiscard]] std::expected<FetchedSubscription, CoreError> fetch_subscription(std::string_view url,
                                                                               const FetchOptions& options) {
  auto body = fetch_subscription_body(url, options);
  if (!body) return std::unexpected(std::move(body.error()));
  auto content = core::share_links::convert_subscription_content(body->text);
  if (!content) return std::unexpected(std::move(content.error()));
  return FetchedSubscription{body->traffic, std::move(*content)};
}

}  // namespace velmoran::app::profiles
