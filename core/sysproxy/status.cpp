/*
 * Turns an optional port into an on/off status and writes such a status as compact JSON.
 */
#include "core/sysproxy/status.h"

#include <fmt/core.h>

namespace velmoran::core::sysproxy {

SysproxyStatus status_of(std::optional<std::uint16_t> enabled_port) {
  return enabled_port ? SysproxyStatus{true, *enabled_port} : SysproxyStatus{};
}

std::string sysproxy_status_payload(std::uint16_t port, bool enabled) {
  // Doubled braces print as single ones.
  return fmt::format("{{\"enabled\":{},\"port\":{}}}", enabled ? "true" : "false", port);
}

}  // namespace velmoran::core::sysproxy
