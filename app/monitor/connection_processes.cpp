#include "app/monitor/connection_processes.h"

namespace velmoran::app::monitor {

std::optional<bridge::ConnectionProcessMap> resolve_connection_processes(std::vector<bridge::ConnectionLookupKey>,
                                                                         std::stop_token) {
  return std::nullopt;
}

}  // namespace velmoran::app::monitor
