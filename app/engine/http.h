#pragma once
// The supervisor's uses of the application's HTTP client: the names it calls the client by, and
// the two probes every part of the engine shares.
#include <optional>
#include <string>

#include "app/platform/clock/clock.h"
#include "app/platform/net/http.h"

namespace velmoran::app::engine {

using platform::net::BodyNext;
using platform::net::BodySink;
using platform::net::http_request;
using platform::net::HttpFailure;
using platform::net::HttpOptions;
using platform::net::HttpResponse;

// Whether the address answers a HEAD request within 5 s on a fresh client of its own: no proxy at
// all, neither the system's nor the engine's.
bool answers_directly(const std::string& url, platform::Clock& clock);

// GET of the URL with "Authorization: Bearer <secret>" within `limit`: the status, or none when no
// answer came (the secret never appears in a text made here).
std::optional<long> probe_status(const std::string& url, const std::string& secret, platform::Clock::Duration limit,
                                 platform::Clock& clock);

}  // namespace velmoran::app::engine
