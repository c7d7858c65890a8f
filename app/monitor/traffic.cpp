/*
 * Loads the statistics store from the data directory and hands it over in a newly allocated
 * TrafficStats.
 */
#include "app/monitor/traffic.h"

namespace velmoran::app::monitor {

std::unique_ptr<TrafficStats> load_traffic_stats(const std::filesystem::path& data_dir) {
  auto stats = std::make_unique<TrafficStats>();
  stats->store = core::traffic_stats::load_traffic_stats(data_dir);
  return stats;
}

}  // namespace velmoran::app::monitor
