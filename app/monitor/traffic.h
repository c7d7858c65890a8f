#pragma once
// The traffic statistics as far as the application shell needs them today: their part of the
// application state. A stand-in: nothing is loaded or counted; the monitor subsystem replaces this
// file.
#include <filesystem>
#include <memory>
#include <mutex>

namespace velmoran::app::monitor {

struct TrafficStats {
  std::mutex mu;
  bool paused = false;
};

std::unique_ptr<TrafficStats> load_traffic_stats(const std::filesystem::path& data_dir);

}  // namespace velmoran::app::monitor
