#pragma once
// Coexistence detection: other software that competes for the same traffic (a tunnel on the
// default route, another proxy engine, a Tailscale exit node), and the application's own system
// proxy cleared behind its back while the engine still serves. Reads only; a probe that cannot run
// is skipped. Outside programs come from the tool-path table and run under a deadline; of other
// processes only the program as started is read, never their arguments (which can hold secrets).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock/clock.h"

namespace velmoran::app::tun {

struct Finding {
  std::string kind;  // "tunnel", "core" or "sysproxy-lost"
  std::string detail;
  bool operator==(const Finding&) const = default;
};

// What the probes need of the application, read by the caller just before.
struct CoexistState {
  bool engine_running = false;
  // The engine's own TUN device when it reports TUN on with a device.
  std::optional<std::string> own_device{};
  // TUN is on while the engine's device is unknown: our own utun cannot be told apart from
  // another tunnel's, so the route-owner probe is skipped.
  bool tun_enable = false;
  bool sysproxy_enabled = false;
  bool journal_exists = false;
  std::uint16_t mixed_port = 0;
};

std::vector<Finding> detect_coexistence(const CoexistState& state, platform::Clock& clock);
// [{"kind":…,"detail":…}, …]
std::string findings_json(const std::vector<Finding>& findings);

}  // namespace velmoran::app::tun
