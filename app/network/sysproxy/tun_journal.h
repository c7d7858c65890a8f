#pragma once
// Putting back what the TUN suspension set aside in tun-proxy-journal.json, attended (one service
// at a time, each restored and verified). A restore that fails changes neither journal nor the
// enabled port: the journal files are settled before the port, and a step that cannot complete
// undoes the file steps before it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/network/sysproxy/controller.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

using core::sysproxy::SuspendedSysProxy;

// pre_takeover (effective when the record has an enabled port): the services get the settings from
// before the application's own system proxy took over (the record's embedded journal) and the
// application's system proxy ends off. Otherwise (as suspended): the record's own snapshot is put
// back, the embedded journal bytes become sysproxy-journal.json again and the enabled port takes the
// record's value. A service whose settings the user changed since is left as it is. Unattended
// (no user waits: the exit), each service is put back in one script without a check, and a saved
// proxy on 127.0.0.1 whose port no longer answers is put back as off. The caller holds
// takeover_lock.
[[nodiscard]] Result<> apply_tun_proxy_journal(SysproxyController& controller, const SuspendedSysProxy& record,
                                               bool pre_takeover, bool unattended = false);

// Whether 127.0.0.1:port accepts a TCP connection within 300 ms (closed at once).
bool loopback_port_accepts(std::uint16_t port);
// The endpoint unless it is on 127.0.0.1 and its port does not answer.
std::optional<core::sysproxy::ProxyEndpoint> live_loopback_endpoint(
    const std::optional<core::sysproxy::ProxyEndpoint>& endpoint);
// A copy of the snapshot whose web, secure web and SOCKS endpoints went through live_loopback_endpoint.
core::sysproxy::ServiceSnapshot prune_dead_loopback_proxies(const core::sysproxy::ServiceSnapshot& saved);

bool tun_proxy_journal_exists(const SysproxyController& controller);

// Reads the TUN journal (a missing one is success, nothing to do) and applies it in pre-takeover
// mode. The caller holds takeover_lock; the _locked form takes it.
[[nodiscard]] Result<> restore_tun_proxy_journal_pre_takeover(SysproxyController& controller);
[[nodiscard]] Result<> restore_tun_proxy_journal_locked(SysproxyController& controller);
// The full exit's form: the same, unattended (no user waits for it). The caller holds takeover_lock.
[[nodiscard]] Result<> restore_tun_proxy_journal_for_exit(SysproxyController& controller);
// The same as suspended, and only while the application's system proxy is off (while it is on the
// journal stays and this succeeds). The caller holds takeover_lock.
[[nodiscard]] Result<> restore_tun_proxy_journal_if_proxy_off(SysproxyController& controller);
// After TUN went off: the same under takeover_lock, which it takes.
[[nodiscard]] Result<> restore_tun_journal_after_tun_off(SysproxyController& controller);
// A TUN switch takes back its own suspension from the record it holds (under takeover_lock).
[[nodiscard]] Result<> undo_tun_suspension(SysproxyController& controller, const SuspendedSysProxy& record);

// Turns the application's own system proxy off while TUN runs: the user's settings from before it
// (the recovery journal's snapshot) go into tun-proxy-journal.json, unless one is there already,
// instead of back onto the services, whose proxies are switched off. The caller holds takeover_lock;
// the _locked form takes it.
[[nodiscard]] Result<> disable_system_proxy_under_tun(SysproxyController& controller);
[[nodiscard]] Result<> disable_system_proxy_under_tun_locked(SysproxyController& controller);

}  // namespace velmoran::app::sysproxy
