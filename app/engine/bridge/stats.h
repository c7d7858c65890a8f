#pragma once
// The connection table as the traffic statistics read it: one sample per connection with its
// cumulative counters, its destination and its exit node.
#include <optional>
#include <string_view>
#include <vector>

#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::app::bridge {

// The samples of one frame, in its order; none (the frame is dropped whole) unless it is an object
// whose "connections" is an array of objects that each carry an "id" text. The domain is the
// metadata's non-empty "host", else its non-empty "destinationIP", else "unknown"; the node is the
// first element of "chains" when that is a text (even an empty one), else "unknown". A member given
// twice counts with its last value; what a sample does not keep is checked but not decoded.
std::optional<std::vector<core::traffic_stats::ConnectionSample>> parse_stats_frame(std::string_view frame);

}  // namespace velmoran::app::bridge
