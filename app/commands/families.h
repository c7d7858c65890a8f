#pragma once
// The command families of the subsystems, one file each. A family's rows are its commands as the
// UI calls them; the handlers come with the subsystem that owns them, and a row without one answers
// that the command is not available yet. The notice center's family is its own
// (app/notifications/commands.h); the composition root puts the table together.
#include "app/engine/manager.h"
#include "app/ipc/command_table.h"

namespace velmoran::app::link {
class ControllerLink;
}

namespace velmoran::app::commands {

// Engine supervisor; `core_status` answers the status of the application state's supervisor.
ipc::CommandFamily core_commands(const ipc::Slot<engine::SupervisorCell>& state);
// Profiles and subscriptions.
ipc::CommandFamily profiles_commands();
// Config rendering and overrides.
ipc::CommandFamily overrides_commands();
// Engine controller link: groups, selection, delay and site tests.
ipc::CommandFamily proxies_commands(const ipc::Slot<link::ControllerLink>& link);
// System proxy and TUN; `platform_capabilities` answers what this platform offers.
ipc::CommandFamily takeover_commands();
// Routing rules and custom groups.
ipc::CommandFamily rule_sets_commands();
ipc::CommandFamily rules_commands();
ipc::CommandFamily custom_groups_commands();
// Traffic, connection and log monitor.
ipc::CommandFamily monitor_commands(const ipc::Slot<link::ControllerLink>& link);
// Network guard and diagnosis: app/commands/diagnostics.h.
// Settings: app/commands/settings.h. Updates, activity reporting and feedback.
ipc::CommandFamily update_commands();
ipc::CommandFamily activity_commands();
ipc::CommandFamily feedback_commands();
// Backup and restore.
ipc::CommandFamily backup_commands();

}  // namespace velmoran::app::commands
