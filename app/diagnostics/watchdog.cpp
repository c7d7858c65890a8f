/*
 * A thread body that returns at once without reading its token.
 */
#include "app/diagnostics/watchdog.h"

namespace velmoran::app::diagnostics {

void start_health_watchdog(std::stop_token) {}

}  // namespace velmoran::app::diagnostics
