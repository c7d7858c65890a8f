#pragma once
// The checks the network guard makes before it touches a network service's proxy settings, the
// check that the engine answers, and the repair: the service's web, secure web and SOCKS proxies
// back to 127.0.0.1 and the mixed port, with the recovery journal kept and the service's previous
// settings put back when the repair fails.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "app/network/guard/generation.h"
#include "app/network/sysproxy/networksetup.h"

namespace velmoran::app::guard {

enum class TakeoverVerdict {
  Intact = 0,   // all three proxies on and ours
  Partial = 1,  // some of them off, none elsewhere
  NotOurs = 2,  // a PAC URL or automatic discovery, or a proxy pointing elsewhere
};

bool any_service_not_local_proxy(const sysproxy::ServiceSnapshot& s, std::uint16_t port);
bool service_points_to_local_proxy(const sysproxy::ServiceSnapshot& s, std::uint16_t port);

// The caller holds takeover_lock.
[[nodiscard]] Result<std::pair<TakeoverVerdict, sysproxy::ServiceSnapshot>> verify_takeover_preconditions(
    sysproxy::SysproxyController& controller, const std::string& service, std::uint16_t port);
// Takes takeover_lock (waiting) around verify_takeover_preconditions.
[[nodiscard]] Result<TakeoverVerdict> check_takeover_snapshot(sysproxy::SysproxyController& controller,
                                                              const std::string& service, std::uint16_t port);

// The mixed port accepts a connection within 1 s and the controller answers GET /version with 200
// within 2 s (asked only while the engine process the supervisor names lives).
bool probe_controller_version(const GuardContext& ctx, std::uint16_t mixed_port);

// Nothing moved since the guard's baseline: the generation and the primary service (the caller
// checks its channel's change count first).
bool resample_primary_service(const GuardContext& ctx, const Generation& baseline, const std::string& service);

enum class RecoveryOutcome {
  Repaired,  // the settings point at the mixed port again
  Intact,    // nothing was missing
  NotOurs,   // the settings became someone else's: nothing was touched
};
// Takes takeover_lock for the whole repair.
[[nodiscard]] Result<RecoveryOutcome> recover_system_proxy_after_fault(sysproxy::SysproxyController& controller,
                                                                       const std::string& service, std::uint16_t port);
[[nodiscard]] Result<> verify_background_proxy_write(sysproxy::SysproxyController& controller,
                                                     const std::string& service, std::uint16_t port);
// Puts one service back to the snapshot (nothing runs when it already matches).
[[nodiscard]] Result<> run_networksetup_batch(const std::string& service, const sysproxy::ServiceSnapshot& snapshot);

// The snapshot as the journal keeps it: endpoints that are the application's own proxy on this port
// are recorded as off, so that a later restore never points the service at a dead port.
sysproxy::ServiceSnapshot without_local_endpoints(sysproxy::ServiceSnapshot snapshot, std::uint16_t port);

}  // namespace velmoran::app::guard
