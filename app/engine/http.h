#pragma once
// The supervisor's HTTP client (libcurl stays in http.cpp): the controller probes, the geo data and
// engine downloads and the TUN health probes. The proxy is always set explicitly (none, or the
// engine's own port), never taken from the environment. Every limit is a deadline on the
// supervisor's clock, checked while the exchange runs, with the same limit in real time as a
// backstop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/clock/clock.h"

namespace velmoran::app::engine {

struct HttpOptions {
  platform::Clock* clock = &platform::system_clock();
  platform::Clock::Duration overall = std::chrono::seconds(30);  // the whole exchange, body included
  std::optional<platform::Clock::Duration> connect;              // the connection alone
  long max_redirects = 0;                                        // 0: redirects are not followed
  std::optional<std::string> proxy;                              // "http://127.0.0.1:7890"; none: no proxy
  std::vector<std::string> headers;                              // "Name: value"
  bool head = false;
  bool allow_file = false;  // file:// sources (the stand-in geo data of the development platform)
};

struct HttpResponse {
  long status = 0;
  std::string url;                             // the URL that answered
  std::optional<std::string> redirected_from;  // the request URL when a redirect was followed
};

struct HttpFailure {
  enum class Kind { Transport, Timeout, Sink };
  Kind kind = Kind::Transport;
  std::string text;  // the client's words ("Couldn't connect to server", "Operation timed out")
};

// What a body sink answers for each piece: `Stop` ends the exchange with a Sink failure. An answer
// of its own type, so that a sink meant to discard cannot end an exchange by returning false.
enum class BodyNext { More, Stop };

// Receives the body piece by piece once the head has arrived with a status below 400. A status of
// 400 or above answers without a body. With no sink the body is read and discarded.
using BodySink = std::function<BodyNext(std::string_view)>;

std::expected<HttpResponse, HttpFailure> http_request(const std::string& url, const HttpOptions& options,
                                                      const BodySink& sink = {});

// GET of the URL with "Authorization: Bearer <secret>" within `limit`: the status, or none when no
// answer came (the secret never appears in a text made here).
// Whether the address answers a HEAD request within 5 s on a fresh client of its own: no proxy at
// all, neither the system's nor the engine's.
bool answers_directly(const std::string& url, platform::Clock& clock);

std::optional<long> probe_status(const std::string& url, const std::string& secret, platform::Clock::Duration limit,
                                 platform::Clock& clock);

}  // namespace velmoran::app::engine
