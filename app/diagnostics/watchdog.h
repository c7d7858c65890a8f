#pragma once
// The runtime health watchdog as far as the application shell needs it today: the thread body
// that setup starts once per process. A stand-in: it watches nothing; the network guard replaces
// this file.
#include <stop_token>

namespace velmoran::app::diagnostics {

void start_health_watchdog(std::stop_token stop);

}  // namespace velmoran::app::diagnostics
