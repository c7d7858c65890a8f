/*
 * Builds the settings command family: a table of rows, then one handler per row. Handlers look up
 * their context in a slot on every call, so the family can be built before either context exists.
 * Theme, language and engine queries use this module's context, while the remaining commands pass
 * to the settings subsystem. A theme or language choice is saved first and only then shown,
 * announced or used for messages, so a failed save has no follow-ups.
 */
#include "app/commands/settings.h"

#include <nlohmann/json.hpp>

#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/commands/texts.h"
#include "app/engine/manager.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/clock/clock.h"
#include "core/store/store_commit.h"

namespace velmoran::app::commands {

using ipc::reply_done;

using namespace rows;
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

using Slot = ipc::Slot<SettingsContext>;

// All four values come from one snapshot, so the reply cannot mix the states before and after a
// change. `ui` refers into `doc`, which must stay alive until the reply is built. The ordered
// object keeps the keys in the order they are assigned.
[[nodiscard]] ipc::CommandResult get_ui_settings(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  const core::UiSettings& ui = doc->schema.ui;
  ordered reply = ordered::object();
  reply["theme"] = ui.theme;
  reply["lang"] = ui.lang;
  reply["lightweight_close"] = ui.lightweight_close;
  reply["deep_link_import_confirm"] = ui.deep_link_import_confirm;
  return ipc::reply_json(reply.dump());
}

// Stores one UI text, deciding under the store's writer lock whether it changes anything: false
// when the stored settings already hold the value (nothing is saved or announced then), true when
// it was saved. Decided on a snapshot before the lock, a choice made while an earlier one was
// being saved would see the value of before it and be dropped.
[[nodiscard]] Result<bool> store_ui_text(SettingsContext& ctx, std::string core::UiSettings::*field,
                                         const std::string& value) {
  // The return type is spelled out because the branches return a plain bool and a failure, which
  // deduction could not unite.
  return ctx.store.write([&](state::StoreWriter& writer) -> Result<bool> {
    if (writer.current().schema.ui.*field == value) return false;
    // The edit itself always succeeds, so an error here comes from the commit and is handed on
    // unchanged.
    if (auto saved = writer.commit([&](core::StoreSchema& s) -> Result<void> {
          s.ui.*field = value;
          return {};
        });
        !saved)
      return fail(std::move(saved.error()));
    return true;
  });
}

// Names are matched exactly and before the store is touched: "DARK" is refused. With "light"
// stored, "dark" is saved, applied and announced; a second "dark" is answered with null and has no
// follow-ups.
[[nodiscard]] ipc::CommandResult set_theme(SettingsContext& ctx, const std::string& theme) {
  if (theme != "dark" && theme != "light" && theme != "system") return ipc::reply_error(texts::invalid_theme(theme));
  const auto saved = store_ui_text(ctx, &core::UiSettings::theme, theme);
  if (!saved) return ipc::reply_error(saved.error());
  // Two levels are tested in turn: the outer result says whether the store failed, the inner bool
  // whether the value changed.
  if (!*saved) return ipc::reply_null();
  // Comes after the save, so the window never takes on a theme that the store failed to keep.
  ctx.app.apply_main_window_theme(theme);
  (void)ctx.events.emit(ipc::events::kUiTheme, nlohmann::json(theme).dump());
  return ipc::reply_null();
}

// Follows the same path as `set_theme`, with the message language and the status menu as
// follow-ups in place of the window.
[[nodiscard]] ipc::CommandResult set_lang(SettingsContext& ctx, const std::string& lang) {
  if (lang != "zh" && lang != "en") return ipc::reply_error(texts::invalid_lang(lang));
  // A failed save answers in the language of before the change.
  const auto saved = store_ui_text(ctx, &core::UiSettings::lang, lang);
  if (!saved) return ipc::reply_error(saved.error());
  if (!*saved) return ipc::reply_null();
  // Switched before the event goes out, so a page that answers the event with a new call already
  // gets messages in the new language.
  set_message_language(lang);
  (void)ctx.events.emit(ipc::events::kUiLang, nlohmann::json(lang).dump());
  // The menu takes its texts from the stored language, which the commit has changed by now;
  // rebuilding before the save would bring back the old texts.
  ctx.app.refresh_status_menu();
  return ipc::reply_null();
}

// Answers the stored engine settings together with whether that engine's executable was found. The
// probe can take time, which is why the row is `Bl` and not `Sy`.
[[nodiscard]] ipc::CommandResult get_engine_config(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  const core::EngineConfig& engine = doc->schema.engine;
  // The version probe runs the executable: on the snapshot, outside the store lock, for the engine
  // the answer names.
  const bool installed =
      engine::installed_engine(ctx.program_dir, ctx.data_dir,
                               engine::core_executable_name(core::json_name(engine.engine)), platform::system_clock())
          .has_value();
  ordered reply = ordered::object();
  reply["engine"] = std::string(core::json_name(engine.engine));
  reply["mixed_port"] = engine.mixed_port;
  reply["allow_lan"] = engine.allow_lan;
  reply["flag_emoji"] = engine.flag_emoji;
  reply["unified_delay"] = engine.unified_delay;
  reply["linux_wireguard_coexist"] = engine.linux_wireguard_coexist;
  reply["proxy_bypass"] = engine.proxy_bypass;
  // Computed for this reply rather than read from the store, so it follows executables being added
  // or removed.
  reply["core_installed"] = installed;
  return ipc::reply_json(reply.dump());
}

// A handler that needs the context; without it the call fails with the text naming `state`.
template <class F>
ipc::CommandHandler with_state(const Slot& state, F body) {
  // The slot is captured by reference and must outlive the handler; `body` is copied into it.
  return [&state, body](ipc::CommandContext& call) -> ipc::CommandResult {
    // "state" is the name that the failure text shows, not a lookup key: the slot itself is
    // already chosen.
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return body(**ctx, call);
  };
}

}  // namespace

namespace {

using Prefs = ipc::Slot<settings::SettingsContext>;

// A handler over the settings subsystem's context, failing with the parameter's text until it exists.
ipc::CommandHandler with_prefs(
    const Prefs& slot, std::function<ipc::CommandResult(settings::SettingsContext&, ipc::CommandContext&)> body) {
  // Works like `with_state`, but on the other slot and with the body held in a `std::function`.
  // The slot is again kept by reference.
  return [&slot, body = std::move(body)](ipc::CommandContext& cc) -> ipc::CommandResult {
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return body(**ctx, cc);
  };
}

// Makes the handler of a simple on/off setting; `field` is copied into it and selects what
// `set_preference` changes.
ipc::CommandHandler preference(const Prefs& slot, settings::Preference field) {
  return with_prefs(slot, [field](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    // The argument is dereferenced without a test, so a row using this handler must declare
    // `enabled` as `B`.
    return reply_done(settings::set_preference(ctx, field, *cc.args.boolean("enabled")));
  });
}

}  // namespace

// Handlers are attached by command name, so a key below must match its row letter for letter. Both
// slots have to outlive the returned family.
ipc::CommandFamily settings_commands(const Slot& state, const Prefs& prefs) {
  ipc::CommandFamily family{{
                                {"get_ui_settings", Sy, {}},
                                // In arrival order: the choice made last is the one that stays, and
                                // the window, the events and the menus follow the choices in turn.
                                {"set_theme", InOrder, {{"theme", S}}},
                                {"set_lang", InOrder, {{"lang", S}}},
                                {"set_lightweight_close", InOrder, {{"enabled", B}}},
                                {"set_deep_link_import_confirm", InOrder, {{"enabled", B}}},
                                {"get_engine_config", Bl, {}},
                                {"set_flag_emoji", InOrder, {{"enabled", B}}},
                                {"set_unified_delay", Bl, {{"enabled", B}}},
                                {"get_dns_settings", Sy, {}},
                                {"set_dns_settings", Bl, {{"settings", O}}},
                                {"autostart_status", As, {}},
                                {"autostart_set", As, {{"enable", B}}},
                            },
                            {}};
  family.handlers["get_ui_settings"] =
      with_state(state, [](SettingsContext& ctx, ipc::CommandContext&) { return get_ui_settings(ctx); });
  family.handlers["set_theme"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& call) {
    return set_theme(ctx, call.args.string("theme").value_or(""));
  });
  family.handlers["set_lang"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& call) {
    return set_lang(ctx, call.args.string("lang").value_or(""));
  });
  family.handlers["get_engine_config"] =
      with_state(state, [](SettingsContext& ctx, ipc::CommandContext&) { return get_engine_config(ctx); });
  auto& h = family.handlers;
  h["set_lightweight_close"] = preference(prefs, settings::Preference::LightweightClose);
  h["set_deep_link_import_confirm"] = preference(prefs, settings::Preference::DeepLinkImportConfirm);
  h["set_flag_emoji"] = preference(prefs, settings::Preference::FlagEmoji);
  // Has its own setter instead of going through `preference`, and its row is `Bl` where the other
  // switches are `InOrder`.
  h["set_unified_delay"] = with_prefs(prefs, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    return reply_done(settings::set_unified_delay(ctx, *cc.args.boolean("enabled")));
  });
  h["get_dns_settings"] = with_prefs(prefs, [](settings::SettingsContext& ctx, ipc::CommandContext&) {
    return ipc::reply_json(settings::dns_settings_json(ctx));
  });
  h["set_dns_settings"] = with_prefs(prefs, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    // A missing argument is read as JSON null, so absent and malformed settings both go through
    // the same reader.
    auto dns = settings::read_dns_settings_argument(cc.args.json("settings").value_or("null"));
    // Settings that cannot be read end here, with the argument and command named in the error;
    // `set_dns_settings` is not reached.
    if (!dns) return ipc::reply_error(ipc::invalid_args("settings", cc.command, dns.error()));
    return reply_done(settings::set_dns_settings(ctx, *dns));
  });
  h["autostart_status"] = with_prefs(prefs, [](settings::SettingsContext& ctx, ipc::CommandContext&) {
    auto r = ctx.shell.autostart_enabled();
    if (!r) return ipc::reply_error(r.error());
    // The bare words are complete JSON documents, so no serializer is needed.
    return ipc::reply_json(*r ? "true" : "false");
  });
  h["autostart_set"] = with_prefs(prefs, [](settings::SettingsContext& ctx, ipc::CommandContext& cc) {
    return reply_done(ctx.shell.set_autostart(*cc.args.boolean("enable")));
  });
  return family;
}

}  // namespace velmoran::app::commands
