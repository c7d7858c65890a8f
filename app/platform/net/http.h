#pragma once
// The application's HTTP client (libcurl stays in http.cpp): the engine's controller, the
// controller probes, the geo data and engine downloads, the TUN health probes, the subscription
// fetch and the rule-set download, the site tests, the update check and download and the activity
// report all go through it, so there is one time-limit policy and one body sink. The proxy is always set explicitly
// (none, or the engine's own port), never taken from the environment. Every limit is a deadline
// on the caller's clock, checked while the exchange runs, with the same limit in real time as a
// backstop. Each request has a connection of its own: none is kept or reused.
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

namespace velmoran::platform::net {

// A response's final head (the status line after any interim 1xx, and its fields).
struct HttpHead {
  long status = 0;
  std::string reason;  // "404 Not Found": the status line after the version
  std::vector<std::pair<std::string, std::string>>
      fields;  // names in lower case, values as sent (leading blanks dropped)
  std::optional<std::uint64_t> content_length;
};

struct HttpOptions {
  Clock* clock = &system_clock();
  Clock::Duration overall = std::chrono::seconds(30);  // the whole exchange, body included
  std::optional<Clock::Duration> connect;              // the connection alone
  long max_redirects = 0;                              // 0: redirects are not followed
  std::optional<std::string> proxy;                    // "http://127.0.0.1:7890"; none: no proxy
  std::vector<std::string> headers;                    // "Name: value"
  std::string method;                                  // empty: GET (HEAD with `head`)
  std::optional<std::string_view> body;                // sent as it is; the text outlives the call
  bool head = false;
  bool allow_file = false;           // file:// sources (the stand-in geo data of the development platform)
  bool https_only = false;           // the request and every redirect: https alone (file:// still, with allow_file)
  bool redirect_https_only = false;  // a followed redirect may lead to https alone
  std::optional<std::filesystem::path> ca_file;  // the trust roots of https servers; none: the system's
  bool gzip = false;                             // asks for a gzip body and hands the sink the decoded bytes
  bool http1 = false;                            // HTTP/1.1, never a newer version
  // A body past this many bytes, announced (Content-Length) or received, ends the exchange with
  // TooLarge; a redirect's own body does not count.
  std::optional<std::uint64_t> max_body;
  // Asked for the address of every connection before it is made; false refuses it (Refused).
  std::function<bool(std::string_view ip)> allow_connection;
  // Told each response's final head as it ends (a followed redirect's too), before its body.
  std::function<void(const HttpHead&)> on_head;
};

struct HttpResponse {
  long status = 0;
  std::string reason;                                       // the final head's status line after the version
  std::vector<std::pair<std::string, std::string>> fields;  // the final head's fields (HttpHead)
  std::string url;                                          // the URL that answered
  std::optional<std::string> redirected_from;               // the request URL when a redirect was followed
};

struct HttpFailure {
  // Connect: no connection could be made; Refused: allow_connection refused one; TooLarge: the body
  // passed max_body.
  enum class Kind { Transport, Connect, Timeout, Sink, Refused, TooLarge };
  // What a Transport or Connect failure was, where the client tells.
  enum class Cause { Other, BadUrl, Unsupported, Resolve, Tls, TooManyRedirects, Proxy, BadReply };
  Kind kind = Kind::Transport;
  std::string text;  // the client's words ("Couldn't connect to server", "Operation timed out")
  long status = 0;   // the status of the reply's final head when it had arrived (the body failed)
  int os_error = 0;  // the system's error number of a failed connection, when it gave one
  Cause cause = Cause::Other;
  long connect_status = 0;        // a proxy's answer to CONNECT, when one came
  bool status_line_seen = false;  // a status line had arrived
};

// What a body sink answers for each piece: `Stop` ends the exchange with a Sink failure. An answer
// of its own type, so that a sink meant to discard cannot end an exchange by returning false.
enum class BodyNext { More, Stop };

// Receives the body piece by piece once the head has arrived with a status below 400. A status of
// 400 or above answers at its head, without reading the body. With no sink the body is read and
// discarded.
using BodySink = std::function<BodyNext(std::string_view)>;

[[nodiscard]] std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpOptions& options,
                                                                    const BodySink& sink = {});

}  // namespace velmoran::platform::net
