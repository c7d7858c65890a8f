#pragma once
// What the takeover status commands read: the machine's IPv4 addresses that other devices could
// use to reach the mixed port, and whether an authorized TUN copy of the chosen engine is in place.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "app/engine/status.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::tun {

struct LanAddress {
  std::string interface;
  std::string address;  // dotted decimal
  bool operator==(const LanAddress&) const = default;
};

// One IPv4 entry of the interface list, as the system reports it.
struct InterfaceEntry {
  std::string name;
  bool running = false;
  std::uint32_t address = 0;  // host byte order
};

// Keeps the running interfaces' addresses other devices could reach (not 0.0.0.0, loopback,
// link-local, multicast or broadcast), ordered by interface name, then numerically; no duplicates.
std::vector<LanAddress> select_lan_addresses(const std::vector<InterfaceEntry>& entries);
// The same over the system's interface list (getifaddrs); the error is the system's text.
[[nodiscard]] Result<std::vector<LanAddress>> lan_addresses();
// [{"interface":…,"address":…}, …]
std::string lan_addresses_json(const std::vector<LanAddress>& addresses);

// Whether <data>/tun-binaries holds, in a private version directory, an authorized copy of the
// engine's executable ("mihomo" or "sing-box"). Every failing check just answers false.
bool tun_copy_ready(const std::filesystem::path& data_dir, const std::string& executable_name);

// GET /configs: the TUN device ("utun" and digits) when the engine reports TUN enabled; none when
// it reports TUN off or a device of another form. The request's error is passed on.
[[nodiscard]] Result<std::optional<std::string>> fetch_controller_tun_config(
    const bridge::ControllerEndpoint& endpoint);

// Whether the engine's TUN carries the traffic: "off" when TUN is not wanted, "inactive" when the
// engine does not run or its device holds no default route, "unknown" when the controller or the
// routing table cannot be asked, "ready" when a default-route entry goes through its device.
std::string tun_capture_state(bool tun_enable, engine::CoreStatus::State state,
                              const std::optional<bridge::ControllerEndpoint>& endpoint, platform::Clock& clock);

}  // namespace velmoran::app::tun
