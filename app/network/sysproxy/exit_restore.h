#pragma once
// The exit-time restore: before a full exit stops the engine, the user's proxy settings go back
// from sysproxy-journal.json (or the application's proxy is switched off where it still points at
// the engine) and, with TUN on, from tun-proxy-journal.json. It runs unattended and never fails:
// its problems go to the log, and a journal it could not apply stays for the next start.
//
// It acts only on services that point at the engine's port, and only when that port is known (from
// the journal, or from the controller while its takeover is on). A journal that names no port and no
// takeover to read one from is left in place with every service untouched.
#include "app/network/sysproxy/controller.h"

namespace velmoran::app::sysproxy {

// Marks the controller as preparing to exit first (an enable waiting for the takeover lock then refuses),
// then works under the takeover lock.
void restore_proxies_for_exit(SysproxyController& controller, bool tun_enable);

}  // namespace velmoran::app::sysproxy
