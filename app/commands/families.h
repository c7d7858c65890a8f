#pragma once
// The command families of the subsystems, one file each. A family's rows are its commands as the
// UI calls them; the handlers come with the subsystem that owns them, and a row without one answers
// that the command is not available yet. The notice center's, the profiles', the overrides' and the
// takeover families are their owners' own (app/notifications/commands.h, app/profiles/commands.h,
// app/render/overrides.h, app/network/sysproxy/commands.h), and so are the backup family
// (app/workflow/commands.h), the routing rules' and custom groups' (app/routing/commands.h) and the
// settings family (app/settings/settings_commands.h); the composition root puts the table together.
#include "app/engine/control.h"
#include "app/ipc/command_table.h"
#include "app/settings/settings_commands.h"

namespace velmoran::app::link {
class ControllerLink;
}

namespace velmoran::app::commands {

// Engine supervisor: the status, start, stop, restart and install of the engine.
ipc::CommandFamily core_commands(const ipc::Slot<engine::CoreCommandHost>& host);
// Engine controller link: groups, selection, delay and site tests.
ipc::CommandFamily proxies_commands(const ipc::Slot<link::ControllerLink>& link);
// Routing rules and custom groups: app/routing/commands.h.
// Traffic, connection and log monitor: app/commands/monitor.h.
// Network guard and diagnosis: app/commands/diagnostics.h.
// Updates, activity reporting and feedback. The first two work on the settings subsystem's context
// that the root fills once the application state exists.
ipc::CommandFamily update_commands(const ipc::Slot<settings::SettingsContext>& ctx);
ipc::CommandFamily activity_commands(const ipc::Slot<settings::SettingsContext>& ctx);
ipc::CommandFamily feedback_commands();
// Backup and restore: app/workflow/commands.h.

}  // namespace velmoran::app::commands
