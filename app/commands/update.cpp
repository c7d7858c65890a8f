#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Application updates.
ipc::CommandFamily update_commands() {
  return {{
              {"update_state_get", Sy, {}},
              {"update_settings_get", Sy, {}},
              {"set_update_auto_check", As, {{"enabled", B}}},
              {"set_update_auto_download", As, {{"enabled", B}}},
              {"update_check_now", As, {}},
              {"update_start_download", Sy, {}},
              {"update_install", As, {}},
          },
          {}};
}

}  // namespace velmoran::app::commands
