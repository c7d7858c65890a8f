#pragma once
// The one client of the running engine's controller (mihomo or sing-box): its address, the form of
// every HTTP request (bearer secret, no proxy, a time limit over the whole exchange), JSON replies
// with fixed error texts, and the URL form of the WebSocket streams.
//
// The secret travels only in the Authorization header of HTTP requests and in the token query of a
// stream URL; no error text built here contains it.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/process/identity.h"

namespace velmoran::app::bridge {

// The controller of the running engine: 127.0.0.1 on `port`, guarded by `secret`. A copy is valid
// only while that engine runs; callers take a fresh one for every operation.
struct ControllerEndpoint {
  std::uint16_t port = 0;
  std::string secret;
  // The engine process the supervisor started or adopted for this controller. Whoever sends the
  // secret on a path of its own (not through a request the supervisor made ready) first checks that
  // this process still holds the port (`engine::endpoint_owner_verified`).
  std::optional<platform::ProcessIdentity> owner{};
  bool operator==(const ControllerEndpoint&) const = default;
};

// The endpoint of the supervisor's snapshot, or texts::core_not_running when it holds none.
[[nodiscard]] Result<ControllerEndpoint> require_controller_endpoint(const std::optional<ControllerEndpoint>& snapshot);

// "/" and the segment for each segment, leading "/" removed, every byte percent-encoded except
// A-Z a-z 0-9 - . _ ~ ("%" and two upper-case hex digits).
std::string controller_path(std::initializer_list<std::string_view> segments);

// "ws://127.0.0.1:{port}{path}" followed by "?token=" (or "&token=" when the path has a query)
// and the secret, unchanged.
std::string controller_stream_url(const ControllerEndpoint& endpoint, std::string_view path);
// Whether the secret may go to the endpoint's port now: its owner, when it names one, still lives as
// the process recorded (same pid and start time, not a zombie). The proof that it holds the port was
// made when the engine was shown ready; a process that lives keeps its listening socket, so no one
// else holds that port.
bool holder_still_there(const std::optional<platform::ProcessIdentity>& owner);

inline constexpr std::chrono::milliseconds kControllerTimeLimit{5000};
inline constexpr std::size_t kControllerBodyLimit = 10 * 1024 * 1024;

// The settings of the client that sends a request. Whatever they say, the controller is reached
// directly (no proxy, none from the environment), redirects are not followed and no connection
// is reused.
struct ControllerClient {
  std::chrono::milliseconds overall_limit = kControllerTimeLimit;  // the whole exchange, body included
  std::size_t body_limit = kControllerBodyLimit;                   // a larger body fails its read
  // The clock the limit runs on (a test's own clock moves it on at once).
  platform::Clock* clock = &platform::system_clock();
};

// A request ready to send: method, URL "http://127.0.0.1:{port}{path}" and the bearer secret, with
// the engine process proven to hold the controller when the endpoint names one.
class ControllerRequest {
 public:
  ControllerRequest(ControllerClient client, std::string method, std::string url, std::string secret,
                    std::optional<platform::ProcessIdentity> holder = std::nullopt)
      : client_(client),
        method_(std::move(method)),
        url_(std::move(url)),
        secret_(std::move(secret)),
        holder_(std::move(holder)) {}
  const ControllerClient& client() const { return client_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // The value of the Authorization header.
  std::string authorization() const { return "Bearer " + secret_; }
  const std::optional<platform::ProcessIdentity>& holder() const { return holder_; }

 private:
  ControllerClient client_;
  std::string method_;
  std::string url_;
  std::string secret_;
  std::optional<platform::ProcessIdentity> holder_;
};

enum class ControllerFailureKind {
  connect,  // no connection could be made (nothing listens, refused)
  timeout,  // the overall time limit struck before the reply's head arrived
  status,   // the engine answered with a status of 400 or above
  body,     // the head arrived with a status below 400 but the body could not be read
  other,    // any other failure of the exchange
};

struct ControllerFailure {
  ControllerFailureKind kind = ControllerFailureKind::other;
  std::optional<int> status;  // the engine's status whenever its reply's head arrived
  std::string description;    // for `status`: "{url}: status code {status}"
};

struct ControllerResponse {
  int status = 0;
  std::string body;  // the bytes as received
};

using ControllerResult = std::expected<ControllerResponse, ControllerFailure>;

// The request for `method` and `path` (with its query) on a client the caller configured.
ControllerRequest controller_url_request(const ControllerClient& client, const ControllerEndpoint& endpoint,
                                         std::string_view method, std::string_view path);
// The same on a client of its own with the 5-second overall limit.
ControllerRequest controller_request(const ControllerEndpoint& endpoint, std::string_view method,
                                     std::string_view path);

// The failure's description when the engine process that held the controller has ended.
inline constexpr std::string_view kHolderGone = "the engine process that held the controller has ended";

// Sends the request, with `json_body` as an application/json body when one is given, and blocks
// until the exchange ends or the client's time limit strikes. A request whose endpoint names the
// engine process that holds the controller is sent only while that process still lives
// (holder_still_there): once it is gone, whatever listens on its port now is someone else, and the
// request fails (kind `connect`, kHolderGone) without connecting.
ControllerResult send_controller_request(const ControllerRequest& request,
                                         std::optional<std::string_view> json_body = std::nullopt);

// A reply body as the JSON reader takes it: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string controller_json_text(std::string_view body);

// Parses a reply body as JSON; bytes that are not UTF-8 become U+FFFD first. The error is the
// parser's message ending with " at line {} column {}".
[[nodiscard]] Result<nlohmann::json> parse_controller_json(std::string_view body);

// GET of `path` through controller_request: the reply's body as received. Errors, `path` as
// requested: "GET {path}: {failure}" (no reply, time limit, status >= 400), "read {path}: {failure}".
// `client` may raise the body limit of a large reply.
[[nodiscard]] Result<std::string> controller_get_text(const ControllerEndpoint& endpoint, std::string_view path,
                                                      const ControllerClient& client = {});
// The same decoded as JSON (parse_controller_json); a body that does not decode fails with
// "decode {path}: {parser message}".
[[nodiscard]] Result<nlohmann::json> controller_get_json(const ControllerEndpoint& endpoint, std::string_view path,
                                                         const ControllerClient& client = {});

// Closes one connection: DELETE /connections/{id}, the id encoded as one path segment like every
// other name (an id is the engine's, but it reaches us from the UI). Errors: "close connection:
// HTTP {status}" for an answer of 300 or above, "close connection: {failure}" without an answer,
// "close connection: no connection id" for an empty id (nothing is sent).
[[nodiscard]] Result<> close_connection(const ControllerEndpoint& endpoint, std::string_view id);

}  // namespace velmoran::app::bridge
