#include <nlohmann/json.hpp>

#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

namespace {

using Ctx = ipc::Slot<settings::SettingsContext>;

// A handler over the settings context, failing with the parameter's text until it exists.
ipc::CommandHandler with_ctx(const Ctx& slot,
                             std::function<ipc::CommandResult(settings::SettingsContext&, ipc::CommandContext&)> body) {
  return [&slot, body = std::move(body)](ipc::CommandContext& cc) -> ipc::CommandResult {
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return body(**ctx, cc);
  };
}

ipc::CommandResult unit(const std::expected<void, std::string>& r) {
  return r ? ipc::reply_null() : ipc::reply_error(r.error());
}

ipc::CommandHandler preference(const Ctx& slot, settings::Preference field) {
  return with_ctx(slot, [field](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    return unit(settings::set_preference(ctx, field, *cc.args.boolean("enabled")));
  });
}

}  // namespace

// Application settings: UI, engine configuration, DNS and autostart.
ipc::CommandFamily settings_commands(const Ctx& slot) {
  ipc::CommandFamily family{{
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
  auto& h = family.handlers;
  h["set_lightweight_close"] = preference(slot, settings::Preference::LightweightClose);
  h["set_deep_link_import_confirm"] = preference(slot, settings::Preference::DeepLinkImportConfirm);
  h["set_flag_emoji"] = preference(slot, settings::Preference::FlagEmoji);
  h["set_unified_delay"] = with_ctx(slot, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    return unit(settings::set_unified_delay(ctx, *cc.args.boolean("enabled")));
  });
  h["get_dns_settings"] = with_ctx(slot, [](settings::SettingsContext& ctx, ipc::CommandContext&) {
    return ipc::reply_json(settings::dns_settings_json(ctx));
  });
  h["set_dns_settings"] = with_ctx(slot, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    auto dns = settings::read_dns_settings_argument(cc.args.json("settings").value_or("null"));
    if (!dns) return ipc::reply_error(ipc::invalid_args_text("settings", cc.command, dns.error()));
    return unit(settings::set_dns_settings(ctx, *dns));
  });
  h["autostart_status"] = with_ctx(slot, [](settings::SettingsContext& ctx, ipc::CommandContext&) {
    auto r = ctx.shell.autostart_enabled();
    if (!r) return ipc::reply_error(r.error());
    return ipc::reply_json(*r ? "true" : "false");
  });
  h["autostart_set"] = with_ctx(slot, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    return unit(ctx.shell.set_autostart(*cc.args.boolean("enable")));
  });
  return family;
}

}  // namespace velmoran::app::commands
