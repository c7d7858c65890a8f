#pragma once
// Where the network services' proxies point, measured against the mixed port: the diagnosis row of
// the system proxy and the diagnosis actions that turn it on and off read the services through this
// one routine. It takes no lock; its callers hold takeover_lock around it, so that no change
// interleaves with the reading. It sits beside the networksetup layer it reads through, which both
// the diagnosis and the takeover commands use.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "app/language/result.h"

namespace velmoran::app::sysproxy {

struct InspectionOff {};
struct InspectionConfigured {};
// Some services or protocols point at the mixed port and others do not; nothing points elsewhere.
struct InspectionPartial {
  std::vector<std::string> configured, partial, off;
};
// Some service uses automatic proxy configuration or points a protocol at another endpoint.
struct InspectionConflicting {
  std::vector<std::string> automatic, mismatched;
  bool http_all = true, https_all = true, socks_all = true;
};
using ServiceProxyInspection =
    std::variant<InspectionOff, InspectionConfigured, InspectionPartial, InspectionConflicting>;

// Reads every enabled service's proxies and automatic proxy configuration for the mixed port.
// The first error met, or "No network services found to inspect" when there is none.
[[nodiscard]] Result<ServiceProxyInspection> inspect_network_services_proxy(std::uint16_t mixed_port);

}  // namespace velmoran::app::sysproxy
