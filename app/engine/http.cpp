/*
 * Each probe makes one http_request with options built for that call, then keeps only whether a
 * response came or its status.
 */
#include "app/engine/http.h"

namespace velmoran::app::engine {

bool answers_directly(const std::string& url, platform::Clock& clock) {
  HttpOptions options;
  options.clock = &clock;
  options.overall = std::chrono::seconds(5);
  options.connect = std::chrono::seconds(5);
  options.head = true;
  // The status is not looked at, so an error reply such as 401 still counts as an answer.
  return http_request(url, options).has_value();
}

std::optional<long> probe_status(const std::string& url, const std::string& secret, platform::Clock::Duration limit,
                                 platform::Clock& clock) {
  HttpOptions o;
  o.clock = &clock;
  o.overall = limit;
  o.headers = {"Authorization: Bearer " + secret};
  auto r = http_request(url, o);
  if (!r) return std::nullopt;
  return r->status;
}

}  // namespace velmoran::app::engine
