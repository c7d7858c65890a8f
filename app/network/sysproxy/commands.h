#pragma once
// The takeover command family: the system-proxy and TUN commands of the web UI. The handlers that
// exist are bound to the takeover context that the composition root fills once the application
// state is there; the TUN commands' rows answer that they are not available yet.
#include "app/ipc/command_table.h"
#include "app/network/sysproxy/actions.h"

namespace velmoran::app::sysproxy {

ipc::CommandFamily takeover_commands(const ipc::Slot<TakeoverContext>& context);

}  // namespace velmoran::app::sysproxy
