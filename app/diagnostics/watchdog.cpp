#include "app/diagnostics/watchdog.h"

namespace velmoran::app::diagnostics {

void start_health_watchdog(platform::Shell&) {}

}  // namespace velmoran::app::diagnostics
