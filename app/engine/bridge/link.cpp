#include "app/engine/bridge/link.h"

namespace velmoran::app::bridge {

void start_tray_traffic_stream(platform::Shell&) {}
void start_stats_connections_stream(platform::Shell&) {}
void start_log_streams(platform::Shell&) {}

}  // namespace velmoran::app::bridge
