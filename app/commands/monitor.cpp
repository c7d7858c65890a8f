#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/commands/with_link.h"
#include "app/engine/link/link.h"

namespace velmoran::app::commands {

using namespace rows;
using ipc::CommandContext;
using ipc::CommandResult;

namespace {

CommandResult subscribe_traffic(link::ControllerLink& link, CommandContext& ctx) {
  return reply_void(link.subscribe_traffic(*ctx.args.string("subscriber"), ctx.window_label));
}

CommandResult subscribe_connections(link::ControllerLink& link, CommandContext& ctx) {
  const bool processes = ctx.args.boolean("includeProcesses").value_or(false);
  return reply_void(link.subscribe_connections(*ctx.args.string("subscriber"), processes, ctx.window_label));
}

ipc::CommandHandler unsubscribe(const LinkSlot& slot, std::string topic) {
  return with_link(slot, [topic](link::ControllerLink& link, CommandContext& ctx) {
    link.unsubscribe(topic, *ctx.args.string("subscriber"));
    return ipc::reply_null();
  });
}

}  // namespace

// Traffic, connection and log monitor.
ipc::CommandFamily monitor_commands(const LinkSlot& link) {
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
          {
              {"subscribe_traffic", with_link(link, subscribe_traffic)},
              {"unsubscribe_traffic", unsubscribe(link, "traffic")},
              {"subscribe_connections", with_link(link, subscribe_connections)},
              {"unsubscribe_connections", unsubscribe(link, "connections")},
          }};
}

}  // namespace velmoran::app::commands
