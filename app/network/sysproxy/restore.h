#pragma once
// Restoring the system proxy: undoes an enable from the recovery journal. Every service that still
// carries the application's proxy gets its saved settings back, the application's proxy is switched
// off where it remains, the journal is deleted and the enabled port cleared. A journal file that is
// not a journal of ours is never acted on: nothing is changed and the file stays.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/network/sysproxy/controller.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

using core::sysproxy::Journal;
using core::sysproxy::ServiceSnapshot;

// The journal file as the restore acts on it: none when it is missing, unreadable, not JSON, JSON
// of another shape, or names port 0 (core::sysproxy::read_recovery_journal).
std::optional<Journal> read_sysproxy_journal_file(const fs::path& path);

// Whether the live settings of a service still carry the application's proxy on `port`: each of
// web, secure web and SOCKS points at 127.0.0.1 and the port, or, when the journal saved the
// service, is still as saved (a service that an enable or a restore was stopped half-way through
// carries both), with at least one of them pointing at us.
bool carries_our_proxy(const ServiceSnapshot& live, std::uint16_t port, const ServiceSnapshot* saved = nullptr);

// The restore body; the caller holds takeover_lock.
[[nodiscard]] Result<> restore_system_proxy(SysproxyController& controller);
// The same with takeover_lock taken around it. No exiting test: it runs during an exit too.
[[nodiscard]] Result<> restore_system_proxy_locked(SysproxyController& controller);

// Puts one service back to its snapshot and verifies it (after checking that the snapshot holds
// nothing that would change what the commands do).
[[nodiscard]] Result<> restore_service(const std::string& service, const ServiceSnapshot& saved);

// "System proxy recovery journal could not be read; existing proxy settings left intact".
core::Message unreadable_journal_text();

// At setup without an adopted engine: restores a journal left behind. True when one was restored;
// a failure is logged and answers false (the caller tells the user).
[[nodiscard]] Result<bool> recover_stale_sysproxy_at_start(SysproxyController& controller);

// At setup after adopting an engine of a light quit: when a service still carries the application's
// proxy on the port the journal records (the services are read, as the enable reads them), marks the
// controller enabled on that port and answers it. A journal that no service follows any more (the
// settings were changed while the application was gone) is settled as the restore settles it, and
// the proxy stays off. None when there is no such journal, or the proxy is not on. When the services
// cannot be read, the journal's word stands. Takes takeover_lock.
std::optional<std::uint16_t> restore_sysproxy_state_from_journal(SysproxyController& controller);

}  // namespace velmoran::app::sysproxy
