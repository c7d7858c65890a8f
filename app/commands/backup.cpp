/*
 * Declares the commands for configuration packages and snapshots with their arguments only; the
 * handler map stays empty, so their bodies have to be bound elsewhere by these exact names.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Backup and restore.
ipc::CommandFamily backup_commands() {
  return {{
              {"export_config_package", As, {}},
              {"preview_config_package", As, {}},
              {"cancel_config_package", Sy, {{"id", S}}},
              {"import_config_package", As, {{"id", S}}},
              {"config_snapshots", As, {}},
              {"restore_config_snapshot", As, {{"id", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
