#pragma once
// The TUN health watch: mihomo with TUN capture can keep answering as a proxy while its capture
// path silently stops carrying traffic. Every 60 s the watch checks that the routing table still
// sends traffic to the engine's utun interface, that direct requests through it fail while the same
// requests through the mixed port work; after three such cycles in a row it asks the engine to
// exit with SIGTERM (never SIGKILL), and the exit watch restarts it.
#include <sys/types.h>

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/platform/clock/clock.h"

namespace velmoran::app::engine {

class CoreManager;

struct RouteInfo {
  std::string interface;
  std::string gateway;
};

// What a cycle asks of the network; the real ones use `route` and HTTP HEAD requests of 4 s.
struct TunProbes {
  std::function<std::optional<RouteInfo>(std::string_view address)> route_get;
  // True when any HTTP response came back (whatever its status).
  std::function<bool(const std::string& url)> head_direct;
  std::function<bool(const std::string& url, std::uint16_t mixed_port)> head_via_proxy;
};
TunProbes default_tun_probes(platform::Clock& clock);
// The HTTPS address each capture probe asks, by target ("https://1.1.1.1/", "https://8.8.8.8/");
// tests and development runs give addresses of their own loopback server, so that nothing reaches
// outside hosts. The routes are still asked for the targets themselves.
void set_tun_probe_urls(std::array<std::string, 2> urls);
std::array<std::string, 2> default_tun_probe_urls();

// `route -n get <address>`: its interface and gateway lines; none when route fails or names no interface.
std::optional<RouteInfo> route_get(std::string_view address, platform::Clock& clock);
// The interface when the route goes through a utunN interface with the gateway 198.18.0.1.
std::optional<std::string> tun_route_check(std::string_view address, const TunProbes& probes);
// The utunN interface that the engine's log names as its TUN adapter on 198.18.0.1, last line first.
std::optional<std::string> tun_interface_from_log(std::string_view log);
// One cycle's probing (the log already read): true when both targets show a capture failure.
bool tun_capture_failed(const std::string& interface, std::uint16_t mixed_port, const TunProbes& probes);

// The runtime health watchdog's graceful restart: SIGTERM to the manager's running child (not one
// being stopped, not an adopted engine), recorded so that its clean exit starts the engine again.
// False when no running child was signalled (one that has exited is reaped here).
bool signal_core_graceful_restart(CoreManager& manager, platform::Clock& clock);

void tun_health_watch(std::weak_ptr<CoreManager> manager, pid_t pid, std::uint16_t mixed_port, platform::Clock& clock,
                      TunProbes probes, std::stop_token stop);

}  // namespace velmoran::app::engine
