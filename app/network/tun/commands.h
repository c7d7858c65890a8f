#pragma once
// The TUN half of the takeover command family: set_tun, tun_status, lan_addresses,
// set_linux_wireguard_coexist, coexist_detect, set_allow_lan and set_mixed_port. Their rows are
// the takeover family's (network/sysproxy/commands.*); this binds their handlers.
#include "app/ipc/command_table.h"
#include "app/network/tun/switch.h"

namespace velmoran::app::tun {

void bind_tun_commands(ipc::CommandFamily& family, const ipc::Slot<TunContext>& slot);

// The engine-setting change of set_allow_lan and set_mixed_port: one configuration-change
// transaction (which takes the operation lock), so that a running engine restarts or reloads on the
// new settings and an enabled system proxy follows a new port; a failure puts the store, the engine
// and the system proxy back and answers "Switch failed; restored previous state: {}".
[[nodiscard]] Result<> change_listener_settings(TunContext& ctx,
                                                const std::function<void(core::EngineConfig&)>& change);

}  // namespace velmoran::app::tun
