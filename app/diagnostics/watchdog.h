#pragma once
// The runtime health watchdog as far as the application shell needs it today: the thread body
// that setup starts once per process. A stand-in: it watches nothing; the network guard replaces
// this file.
#include "app/platform/shell/shell.h"

namespace velmoran::app::diagnostics {

void start_health_watchdog(platform::Shell& app);

}  // namespace velmoran::app::diagnostics
