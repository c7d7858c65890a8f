#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Traffic, connection and log monitor.
ipc::CommandFamily monitor_commands() {
  return {{
              {"subscribe_traffic", Sy, {{"subscriber", S}}},
              {"unsubscribe_traffic", Sy, {{"subscriber", S}}},
              {"subscribe_connections", Sy, {{"subscriber", S}, {"includeProcesses", B, opt}}},
              {"unsubscribe_connections", Sy, {{"subscriber", S}}},
              {"subscribe_logs", Sy, {{"subscriber", S}}},
              {"unsubscribe_logs", Sy, {{"subscriber", S}}},
              {"clear_logs", Sy, {}},
              {"traffic_history", Sy, {}},
              {"traffic_stats", Sy, {{"days", U32, opt}}},
              {"traffic_stats_control", Sy, {}},
              {"traffic_stats_set_paused", As, {{"paused", B}}},
              {"traffic_stats_clear", As, {}},
              {"current_outbound", As, {}},
              {"close_connection", As, {{"id", S}}},
              {"logs_settings", Sy, {}},
              {"set_logs_save", As, {{"enabled", B}}},
              {"set_logs_retention", As, {{"days", U32}}},
              {"open_logs_dir", As, {}},
              {"redact_log_lines", Sy, {{"lines", AS}}},
              {"export_log_lines", As, {{"lines", AS}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
