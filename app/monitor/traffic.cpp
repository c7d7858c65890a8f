#include "app/monitor/traffic.h"

namespace velmoran::app::monitor {

std::unique_ptr<TrafficStats> load_traffic_stats(const std::filesystem::path&) {
  return std::make_unique<TrafficStats>();
}

}  // namespace velmoran::app::monitor
