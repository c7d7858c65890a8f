#pragma once
// Enabling the system proxy: the web, secure web and SOCKS proxy of the chosen network services
// point at the engine's mixed port on 127.0.0.1, with the bypass list, after the recovery journal
// has recorded what they were. A failure after the journal was written puts every service back and
// deletes the journal (or keeps it, with the rollback's failure, for a later restore). Callers pass
// the mixed port and emit "sysproxy://status" themselves.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/networksetup.h"

namespace velmoran::app::sysproxy {

// The plain form: takes takeover_lock; refused while exiting.
[[nodiscard]] Result<> enable_system_proxy(SysproxyController& controller, std::uint16_t port);
// The form used while TUN runs: takes over the settings that TUN set aside in
// tun-proxy-journal.json (the plain form when there is none). Takes takeover_lock.
[[nodiscard]] Result<> enable_system_proxy_with_takeover(SysproxyController& controller, std::uint16_t port);
// A configuration change brings the system proxy where it should be: on at `port` (the takeover
// form while TUN is on), or off (under TUN the user's settings go back into the TUN journal).
// Nothing is done when it already is so. Takes takeover_lock.
[[nodiscard]] Result<> reconcile_system_proxy(SysproxyController& controller, std::uint16_t port, bool wanted_on,
                                              bool tun_on);
// The enable body; the caller holds takeover_lock. With verify_unchanged, a service that has any
// proxy or automatic proxy configuration of its own refuses the enable before anything changes.
[[nodiscard]] Result<> apply_system_proxy_verified(SysproxyController& controller, std::uint16_t port,
                                                   bool verify_unchanged);

// The listed services without those that have no device or only a tunnel device; all of them when
// that cannot be read or would leave none.
std::vector<std::string> select_takeover_services(const std::vector<std::string>& services);
// Writes sysproxy-journal.json {port, snapshot} atomically, in a private directory.
[[nodiscard]] Result<> write_sysproxy_journal(const SysproxyController& controller, std::uint16_t port,
                                              const SnapshotMap& snapshot);
// One stop-at-first-failure script that points every service at 127.0.0.1:port with the default
// bypass entries followed by the user's.
[[nodiscard]] Result<> apply_proxy_settings(const std::vector<std::string>& services, std::uint16_t port,
                                            const std::vector<std::string>& user_entries);
// Deletes the TUN proxy journal; any error, a missing file included, is a failure.
[[nodiscard]] Result<> remove_tun_proxy_journal(const fs::path& path);
// Whether PAC or automatic proxy discovery is on for the service (given its snapshot, so that a
// proxy reported on without a readable endpoint is an error).
[[nodiscard]] Result<bool> read_auto_proxy_state(const std::string& service, const ServiceSnapshot& snapshot);

}  // namespace velmoran::app::sysproxy
