#pragma once
// The TUN suspension of the system proxy: before TUN capture starts while the application's own
// system proxy is off, the user's proxy settings of every network service are recorded in
// tun-proxy-journal.json and the web, secure web and SOCKS proxies are switched off, so that TUN
// sees the traffic. Putting them back when TUN ends is the TUN journal restore's job.
#include <expected>
#include <optional>
#include <string>

#include "app/network/sysproxy/controller.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

using core::sysproxy::SuspendedSysProxy;

// Runs entirely under takeover_lock. The record in force (new, or the one already on disk, whose
// settings are then only switched off again); none when the application's system proxy is on,
// which the lock's holder finds out anew (the callers' own test of the enabled port ran before they
// had the lock): then nothing is suspended and nothing changes. Or the failure text.
[[nodiscard]] Result<std::optional<SuspendedSysProxy>> suspend_system_proxy_for_tun(SysproxyController& controller);

}  // namespace velmoran::app::sysproxy
