#pragma once
// The download of one subscription: an HTTP GET straight to the server (never through a proxy),
// redirects followed by this code under its own rules, gzip decoded, the body capped at 10 MiB and
// the whole exchange within one deadline. The body is then recognised and converted into profile
// content (core/share_links).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/clock/clock.h"
#include "core/base/error.h"
#include "core/model/profile.h"
#include "core/share_links/subscription.h"

namespace velmoran::app::profiles {

inline constexpr std::string_view kUserAgent = "Velmoran/0.1 (clash-compatible)";
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr int kMaxRedirects = 4;

// Loopback, link-local, private (RFC 1918, unique-local), unspecified and the carrier-grade NAT
// range: the addresses a redirect may not lead into from a public server.
bool is_private_address(std::string_view ip);

struct FetchOptions {
  std::chrono::milliseconds deadline{30'000};  // the whole exchange, body included
  // Trust roots of https servers; none: the system's.
  std::optional<std::filesystem::path> ca_file;
  // Which addresses count as private for the redirect rule; none: is_private_address.
  std::function<bool(std::string_view ip)> is_private;
};

// One GET straight to the server, the shared half of the subscription fetch and the rule-set
// download: no proxy, redirects followed by this code (only http and https, never from https down
// to http, never from a public server into a private address), gzip decoded, one deadline.
struct DirectGetOptions {
  platform::Clock* clock = &platform::system_clock();  // every limit below runs on it
  std::chrono::milliseconds deadline{30'000};          // the whole exchange, body included
  std::chrono::milliseconds connect_timeout{30'000};
  int max_redirects = kMaxRedirects;
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Keep the first `max_body_bytes` and stop reading, instead of failing with BodyTooBig.
  bool truncate_body = false;
  std::optional<std::filesystem::path> ca_file;
  std::function<bool(std::string_view ip)> is_private;
};

struct DirectGetFailure {
  enum class Kind {
    Transport,   // `word` names the failure: InvalidUrl, UnknownScheme, Dns, ConnectionFailed,
                 // TooManyRedirects, BadStatus, BadHeader, Io, InsecureRedirect, RedirectToPrivateAddress
    HttpStatus,  // `status` of 400 or above
    BodyTooBig,  // the body passed `max_body_bytes`
    BodyRead,    // the body broke off; `word` is the transport's reason
  };
  Kind kind = Kind::Transport;
  std::string word;
  long status = 0;
};

struct DirectGetResponse {
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, of the final response
  std::string body;                                          // the bytes as received (decoded from gzip)
};

[[nodiscard]] std::expected<DirectGetResponse, DirectGetFailure> direct_get(std::string_view url,
                                                                            const DirectGetOptions& options);

// The usage figures of a `subscription-userinfo` header value; none when no figure is usable.
std::optional<core::TrafficInfo> parse_subscription_userinfo(std::string_view value);

struct FetchedBody {
  std::optional<core::TrafficInfo> traffic;
  std::string text;  // the body as UTF-8, ill-formed sequences replaced by U+FFFD
};

struct FetchedSubscription {
  std::optional<core::TrafficInfo> traffic;
  core::share_links::ConvertedContent content;
};

// The body of the subscription at `url` (an http or https URL; any other is refused before
// anything is sent). Failures are Network errors: "Subscription fetch failed: <word>" for a
// transport failure, "... HTTP <status>" for a status of 400 or above, "read body: <reason>" for a
// failure while the body is read.
[[nodiscard]] std::expected<FetchedBody, core::CoreError> fetch_subscription_body(std::string_view url,
                                                                                  const FetchOptions& options = {});

// The body converted into profile content; a conversion failure is returned unchanged.
[[nodiscard]] std::expected<FetchedSubscription, core::CoreError> fetch_subscription(std::string_view url,
                                                                                     const FetchOptions& options = {});

// Whether the text is an absolute http or https URL with a host.
bool is_subscription_url(std::string_view url);

}  // namespace velmoran::app::profiles
