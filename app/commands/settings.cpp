#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Application settings: UI, engine configuration, DNS and autostart.
ipc::CommandFamily settings_commands() {
  return {{
              {"get_ui_settings", Sy, {}},
              {"set_theme", As, {{"theme", S}}},
              {"set_lang", As, {{"lang", S}}},
              {"set_lightweight_close", As, {{"enabled", B}}},
              {"set_deep_link_import_confirm", As, {{"enabled", B}}},
              {"get_engine_config", As, {}},
              {"set_flag_emoji", As, {{"enabled", B}}},
              {"set_unified_delay", As, {{"enabled", B}}},
              {"get_dns_settings", Sy, {}},
              {"set_dns_settings", As, {{"settings", O}}},
              {"autostart_status", As, {}},
              {"autostart_set", As, {{"enable", B}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
