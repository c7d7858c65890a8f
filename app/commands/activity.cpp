/*
 * Lets a page read and switch the daily activity report. Both handlers keep a reference to the
 * slot and ask it anew at each call, so the slot must outlive the family, and a call made before
 * it is filled gets the slot's error.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// The daily activity report.
ipc::CommandFamily activity_commands(const ipc::Slot<settings::SettingsContext>& slot) {
  ipc::CommandFamily family{{
                                {"get_activity_reporting", Sy, {}},
                                {"set_activity_reporting", Bl, {{"enabled", B}}},
                            },
                            {}};
  family.handlers["get_activity_reporting"] = [&slot](ipc::CommandContext& cc) -> ipc::CommandResult {
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return ipc::reply_json(settings::get_activity_reporting((*ctx)->activity) ? "true" : "false");
  };
  family.handlers["set_activity_reporting"] = [&slot](ipc::CommandContext& cc) -> ipc::CommandResult {
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    // Dereferenced unchecked: the row lists enabled without opt, so a call lacking it is refused
    // earlier.
    return ipc::reply_done(settings::set_activity_reporting((*ctx)->activity, *cc.args.boolean("enabled")));
  };
  return family;
}

}  // namespace velmoran::app::commands
