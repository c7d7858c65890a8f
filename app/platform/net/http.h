#pragma once
// The application's HTTP client (libcurl stays in http.cpp): the engine's controller, the
// controller probes, the geo data and engine downloads and the TUN health probes all go through
// it, so there is one time-limit policy and one body sink. The proxy is always set explicitly
// (none, or the engine's own port), never taken from the environment. Every limit is a deadline
// on the caller's clock, checked while the exchange runs, with the same limit in real time as a
// backstop. Each request has a connection of its own: none is kept or reused.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/clock/clock.h"

namespace velmoran::platform::net {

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
  bool allow_file = false;  // file:// sources (the stand-in geo data of the development platform)
  bool https_only = false;  // neither the request nor a redirect may use plain http
  std::optional<std::string> ca_file;  // trust roots in place of the system's (tests' own certificate)
};

struct HttpResponse {
  long status = 0;
  std::string url;                             // the URL that answered
  std::optional<std::string> redirected_from;  // the request URL when a redirect was followed
};

struct HttpFailure {
  enum class Kind { Transport, Connect, Timeout, Sink };  // Connect: no connection could be made
  Kind kind = Kind::Transport;
  std::string text;  // the client's words ("Couldn't connect to server", "Operation timed out")
  long status = 0;   // the status of the reply's final head when it had arrived (the body failed)
  int os_error = 0;  // the system's error number of a failed connection, when it gave one
};

// What a body sink answers for each piece: `Stop` ends the exchange with a Sink failure. An answer
// of its own type, so that a sink meant to discard cannot end an exchange by returning false.
enum class BodyNext { More, Stop };

// Receives the body piece by piece once the head has arrived with a status below 400. A status of
// 400 or above answers without a body. With no sink the body is read and discarded.
using BodySink = std::function<BodyNext(std::string_view)>;

[[nodiscard]] std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpOptions& options,
                                                                    const BodySink& sink = {});

}  // namespace velmoran::platform::net
