#pragma once
// The IPv4 routing table as `netstat -rn -f inet` prints it, read for one question: whether a
// tunnel interface (utunN) holds the default route or one of the prefixes by which tunnels split
// it. Both the TUN switch (another tunnel refuses an enable; our own route tells that the capture
// started) and the coexistence detection ask it.
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::tun {

// One line of the table: its first, third and fourth whitespace-separated columns.
struct RouteEntry {
  std::string destination;
  std::string flags;
  std::string netif;
  bool operator==(const RouteEntry&) const = default;
};

// The entries of netstat's output: every line of more than three words whose first is not the
// header's "Destination".
std::vector<RouteEntry> route_lines(std::string_view output);

// The default route or one of its split forms, without the interface-scoped flag "I", on a utun
// interface.
bool is_default_route_entry(const RouteEntry& entry);

// (destination, interface) of the entries that pass is_default_route_entry.
using OwnerSet = std::set<std::pair<std::string, std::string>>;
OwnerSet default_route_owners(const std::vector<RouteEntry>& entries);

// Runs netstat from the tool-path table under a deadline (killed when it passes). Errors: "Failed to
// check TUN routes: {}" when it does not start, "Failed to check TUN routes" when it fails or hangs.
[[nodiscard]] Result<std::vector<RouteEntry>> check_tun_routes(platform::Clock& clock);

// netstat's raw output through the same table and deadline; none when it cannot run or fails.
[[nodiscard]] Result<std::string> run_netstat_inet(platform::Clock& clock);

}  // namespace velmoran::app::tun
