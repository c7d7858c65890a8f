#pragma once
// SysproxyStatus: whether the application's own system proxy is on, and on which port. Its JSON
// form is the payload of "sysproxy://status" and the reply of sysproxy_status.
#include <cstdint>
#include <optional>
#include <string>

namespace velmoran::core::sysproxy {

struct SysproxyStatus {
  bool enabled = false;
  std::uint16_t port = 0;  // 0 while off
  bool operator==(const SysproxyStatus&) const = default;
};

// The status of an enabled port cell: enabled with its port, or off on port 0.
SysproxyStatus status_of(std::optional<std::uint16_t> enabled_port);

// {"enabled":true,"port":7890}: compact, keys in this order.
std::string sysproxy_status_payload(std::uint16_t port, bool enabled);

}  // namespace velmoran::core::sysproxy
