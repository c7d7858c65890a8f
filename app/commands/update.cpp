/*
 * Builds the application-update commands, each with its handler. The two switches and the settings
 * query need the settings context and look it up in the slot on every call; reading the state,
 * checking, downloading and installing go straight to the update functions. The slot is captured
 * by reference and must outlive the family.
 */
#include <nlohmann/json.hpp>

#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/update.h"

namespace velmoran::app::commands {

using namespace rows;

// Application updates.
ipc::CommandFamily update_commands(const ipc::Slot<settings::SettingsContext>& slot) {
  ipc::CommandFamily family{{
                                {"update_state_get", Sy, {}},
                                {"update_settings_get", Sy, {}},
                                {"set_update_auto_check", InOrder, {{"enabled", B}}},
                                {"set_update_auto_download", InOrder, {{"enabled", B}}},
                                {"update_check_now", Bl, {}},
                                {"update_start_download", Sy, {}},
                                {"update_install", Bl, {}},
                            },
                            {}};
  auto& h = family.handlers;
  h["update_state_get"] = [](ipc::CommandContext&) {
    return ipc::reply_json(settings::update_state_json(settings::read_update_state()));
  };
  h["update_settings_get"] = [&slot](ipc::CommandContext& cc) -> ipc::CommandResult {
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return ipc::reply_json(settings::update_settings_json(**ctx));
  };
  // The two switches differ only in name and field, so one loop attaches both.
  for (auto [name, field] : {std::pair{"set_update_auto_check", settings::Preference::UpdateAutoCheck},
                             std::pair{"set_update_auto_download", settings::Preference::UpdateAutoDownload}}) {
    // `field` is copied, since the loop variable is gone by the time the handler runs.
    h[name] = [&slot, field](ipc::CommandContext& cc) -> ipc::CommandResult {
      auto ctx = slot.require("state", cc.command);
      if (!ctx) return ipc::reply_error(ctx.error());
      return ipc::reply_done(settings::set_preference(**ctx, field, *cc.args.boolean("enabled")));
    };
  }
  h["update_check_now"] = [](ipc::CommandContext&) -> ipc::CommandResult {
    auto r = settings::check_for_update(false, false);
    if (!r) return ipc::reply_error(r.error());
    // Three outcomes stay distinct: a failed check has already returned an error, a check that
    // yields nothing answers null, and a result is sent as JSON.
    return ipc::reply_json(*r ? nlohmann::json(**r).dump() : "null");
  };
  h["update_start_download"] = [](ipc::CommandContext&) {
    // The download runs on a background thread, so the null reply means that it was started, not
    // that it finished. This lets the row be `Sy` without holding up the caller.
    platform::background_threads().spawn([](std::stop_token) { settings::update_download_task(); });
    return ipc::reply_null();
  };
  h["update_install"] = [](ipc::CommandContext&) -> ipc::CommandResult {
    return ipc::reply_done(settings::update_install());
  };
  return family;
}

}  // namespace velmoran::app::commands
