#pragma once
// The state a system-proxy fault belongs to (the generation), how it is taken and compared, the
// network context (a digest of the system's network-interface summary) and the primary network
// service. Every function answers none or false when the state cannot be judged now.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/network/guard/host.h"

namespace velmoran::app::guard {

struct Generation {
  std::string session;  // one random UUID v4 per run of the application
  std::uint64_t revision = 0;
  std::optional<std::string> profile_id;
  std::uint16_t mixed_port = 0;
  std::optional<std::uint32_t> core_pid;
  bool tun_enabled = false;
  bool sysproxy_enabled = false;
  std::string config_digest;
  std::optional<std::string> network_context;
  bool operator==(const Generation&) const = default;
};

// All nine fields equal; an absent value equals only an absent one.
bool generation_equals(const Generation& a, const Generation& b);

// The run's session value (made at first use, lowercase hyphenated UUID v4).
const std::string& session_id();

// The generation of the state now, with the caller's revision and network context; none while a
// configuration change is applied, the application prepares to exit, a takeover operation holds
// its lock, or the engine is not Running.
std::optional<Generation> build_generation(const GuardContext& ctx, std::uint64_t revision,
                                           std::optional<std::string> network_context);

// SHA-256 of the first 16,384 bytes of "scutil --nwi", run under the earlier of the deadline and
// 1 s from now (monotonic, on the guard's clock); none on a failure, a nonzero status or a late end.
std::optional<std::string> sample_scutil_nwi(const GuardContext& ctx, platform::Clock::Duration deadline);

// The network context, then the revision (under its lock, briefly), then the generation.
std::optional<Generation> sample_network_context(const GuardContext& ctx, platform::Clock::Duration deadline);

// A fresh sample within 1 s equals the expected generation and still shows the system-proxy
// takeover alone in charge (system proxy on, TUN off, a network context).
bool probe_sample_with_deadline(const GuardContext& ctx, const Generation& expected);

// The service whose "en" device carries the default route, as networksetup orders them; none when
// the two families disagree, the route goes through another kind of interface, or nothing matches.
std::optional<std::string> primary_network_service();
// The pure part: the service for the interface in "-listnetworkserviceorder" output.
std::optional<std::string> service_for_interface(std::string_view service_order, std::string_view interface);

// The configuration text whose digest is configDigest: "[" engine settings "," active profile or
// null "," overrides "]", each compact.
std::string generation_config_text(const core::StoreSchema& schema);

}  // namespace velmoran::app::guard
