/*
 * The three stream starters return at once and touch no state.
 */
#include "app/engine/bridge/link.h"

namespace velmoran::app::bridge {

void start_tray_traffic_stream() {}
void start_stats_connections_stream() {}
void start_log_streams() {}

}  // namespace velmoran::app::bridge
