#pragma once
// The engine controller link as far as the application shell needs it today: the stream state of
// the application state and the streams that setup starts while an engine runs. A stand-in: no
// engine runs before the supervisor exists, so no stream starts; the controller link replaces
// this file.
#include <mutex>
#include <string>
#include <vector>

namespace velmoran::app::bridge {

struct StreamState {
  std::mutex mu;
  std::vector<std::string> running;  // names of the running streams
};

void start_tray_traffic_stream();
void start_stats_connections_stream();
void start_log_streams();

}  // namespace velmoran::app::bridge
