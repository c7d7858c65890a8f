#pragma once
// The traffic statistics' part of the application state: the statistics of core/traffic_stats,
// loaded at start, which the controller link's statistics stream feeds. The monitor's commands
// (traffic_stats and its siblings) are the monitor subsystem's and are not built here.
#include <filesystem>
#include <memory>

#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::app::monitor {

struct TrafficStats {
  std::unique_ptr<core::traffic_stats::TrafficStatsStore> store;
};

std::unique_ptr<TrafficStats> load_traffic_stats(const std::filesystem::path& data_dir);

}  // namespace velmoran::app::monitor
