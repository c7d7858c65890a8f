#pragma once
// The backup and restore commands of the web UI, each given the workflow context under the
// parameter name `state`: export_config_package, preview_config_package, cancel_config_package,
// import_config_package, config_snapshots, restore_config_snapshot.
#include "app/ipc/command_table.h"
#include "app/workflow/context.h"

namespace velmoran::app::workflow {

ipc::CommandFamily backup_commands(const ipc::Slot<Context>& state);

}  // namespace velmoran::app::workflow
