#pragma once
// The owners of loopback connections to the engine's own listener, for the connections list. A
// stand-in: the process resolver (lsof over the established TCP connections) is the monitor
// subsystem's; until it exists no key is attributed, so rows keep the process data the engine
// reports.
#include <optional>
#include <stop_token>
#include <vector>

#include "app/engine/bridge/connections.h"

namespace velmoran::app::monitor {

std::optional<bridge::ConnectionProcessMap> resolve_connection_processes(std::vector<bridge::ConnectionLookupKey> keys,
                                                                         std::stop_token stop);

}  // namespace velmoran::app::monitor
