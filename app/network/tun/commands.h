#pragma once
// The TUN half of the takeover command family: set_tun, tun_status, lan_addresses,
// set_linux_wireguard_coexist, coexist_detect, set_allow_lan and set_mixed_port. Their rows are
// the takeover family's (network/sysproxy/commands.*); this binds their handlers.
#include "app/ipc/command_table.h"
#include "app/network/tun/switch.h"

namespace velmoran::app::tun {

void bind_tun_commands(ipc::CommandFamily& family, const ipc::Slot<TunContext>& slot);

// The engine-setting change of set_allow_lan and set_mixed_port under the operation lock: the
// store through the configuration-change transaction, then a running engine restarted on the new
// settings and an enabled system proxy moved to the new port; a failed restart puts the old
// settings back (store, engine, system proxy) and answers "Switch failed; restored previous state:
// {}".
std::expected<void, std::string> change_listener_settings(TunContext& ctx,
                                                          const std::function<void(core::EngineConfig&)>& change);

}  // namespace velmoran::app::tun
