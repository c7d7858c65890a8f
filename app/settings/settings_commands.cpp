/*
 * Answers the settings commands of the pages. Stored settings are read from one store snapshot,
 * and writes take one of two routes. UI texts and preference switches are saved directly under the
 * store's writer lock, where an unchanged value ends the call without a save. DNS settings, and
 * unified delay on an engine other than sing-box, go through the change service, whose lock is
 * taken before the comparison with the stored value. `settings_commands` ties rows to handlers by
 * name, and a handler asks its slot for the context on each call. A new theme or language is
 * applied and announced after its save has succeeded.
 */
#include "app/settings/settings_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/manager.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/clock/clock.h"
#include "app/settings/texts.h"
#include "app/state/texts.h"
#include "core/json/record.h"
#include "core/render/dns_settings.h"
#include "core/store/store_commit.h"

#ifndef VELMORAN_FEEDBACK_URL
// A fallback for builds that do not define the address themselves; the same holds for the endpoint
// below.
#define VELMORAN_FEEDBACK_URL "https://issues.velmoran.invalid/new/choose"
#endif
#ifndef VELMORAN_METRICS_ENDPOINT
#define VELMORAN_METRICS_ENDPOINT "https://metrics.velmoran.invalid"
#endif

namespace velmoran::app::settings {

// Both flags come from the same snapshot, so a concurrent write cannot mix an old value with a new
// one. The doubled braces are fmt's escape for literal ones.
std::string update_settings_json(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  return fmt::format(R"({{"auto_check":{},"auto_download":{}}})", doc->schema.update.auto_check,
                     doc->schema.update.auto_download);
}

// Maps the field to a reference into the schema once and uses that mapping both to compare and to
// assign, so the two cannot name different members. A new Preference value needs its own case
// here; without one it would fall through to `flag_emoji`.
[[nodiscard]] Result<> set_preference(SettingsContext& ctx, Preference field, bool value) {
  // Generic so that it takes the const current schema as well as the mutable one inside the
  // commit. The explicit `auto&` return type keeps it from answering a copy, which would make the
  // assignment below have no effect on the schema.
  auto member = [field](auto& s) -> auto& {
    switch (field) {
      case Preference::LightweightClose: return s.ui.lightweight_close;
      case Preference::DeepLinkImportConfirm: return s.ui.deep_link_import_confirm;
      case Preference::UpdateAutoCheck: return s.update.auto_check;
      case Preference::UpdateAutoDownload: return s.update.auto_download;
      case Preference::FlagEmoji: break;
    }
    return s.engine.flag_emoji;
  };
  // Comparison and commit share one writer call, so no other writer can change the switch between
  // them.
  auto r = ctx.store.write([&](state::StoreWriter& w) -> Result<> {
    // An unchanged switch is not saved again.
    if (member(w.current().schema) == value) return {};
    return w.commit([&](core::StoreSchema& s) -> Result<> {
      member(s) = value;
      return {};
    });
  });
  if (!r) return fail(r.error());
  return {};
}

std::string dns_settings_json(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  return core::dns_settings_record().to_text(doc->schema.dns, core::json::Layout::Compact);
}

// Reads the text into DNS settings without touching the store. Whether the servers make sense for
// an engine is checked later, in `set_dns_settings`, because that depends on the engine stored
// then.
[[nodiscard]] Result<core::DnsSettings> read_dns_settings_argument(std::string_view json) {
  auto r = core::dns_settings_record().parse(json);
  // The JSON reader's own words.
  if (!r) return fail(core::Message::verbatim(r.error().to_string()));
  return *r;
}

// The change lock is held from the comparison on and handed to `run_locked`, so no other change
// that takes this lock can run in between. The first step given to the transaction validates and
// edits the working copy, the second tries to render it.
[[nodiscard]] Result<> set_dns_settings(SettingsContext& ctx, const core::DnsSettings& dns) {
  auto held = ctx.changes.lock();
  // The settings as they are: nothing to check, save or apply.
  if (ctx.store.snapshot()->schema.dns == dns) return {};
  // The render check runs on the working copy alone, outside the store lock.
  return ctx.changes.run_locked(held,
                                state::ConfigChange(
                                    [&](core::StoreSchema& after) -> Result<> {
                                      // Validated against the engine of the working copy, since
                                      // the rules differ: a host name as direct server is refused
                                      // under sing-box. A refusal returns before `after.dns` is
                                      // assigned.
                                      if (auto refused = core::render::validate_dns_settings(dns, after.engine.engine))
                                        return fail(*refused);
                                      after.dns = dns;
                                      return {};
                                    },
                                    [&](core::StoreSchema& after) -> Result<> {
                                      // Without an active profile there is nothing to render, and
                                      // a context may leave `render_check` empty; either way the
                                      // step passes. The second argument is true outside safe
                                      // mode, so overrides take part in the render just when they
                                      // would be in force.
                                      if (after.active_profile && ctx.render_check) {
                                        if (auto r = ctx.render_check(after, !ctx.changes.phase().safe_mode()); !r)
                                          return fail(r.error());
                                      }
                                      return {};
                                    }));
}

// Takes the change lock first, then picks the route by engine. The exit check stands before the
// comparison, so during exit preparation even an unchanged value is refused, unlike in
// `set_dns_settings`.
[[nodiscard]] Result<> set_unified_delay(SettingsContext& ctx, bool enabled) {
  auto held = ctx.changes.lock();
  if (ctx.changes.phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  const auto doc = ctx.store.snapshot();
  if (doc->schema.engine.unified_delay == enabled) return {};
  // For sing-box the value is just stored: no plan is chosen and the engine is neither reloaded
  // nor restarted. The change lock is still held meanwhile, so this save does not run in the
  // middle of a transaction.
  if (doc->schema.engine.engine == core::EngineKind::Singbox) {
    auto r = ctx.store.commit([&](core::StoreSchema& s) -> Result<> {
      s.engine.unified_delay = enabled;
      return {};
    });
    if (!r) return fail(r.error());
    return {};
  }
  // On the other engine the value goes through the transaction, which picks between storing, hot
  // reload and restart from the engine's state and rolls back when that fails.
  return ctx.changes.run_locked(held, [enabled](core::StoreSchema& after) -> Result<> {
    after.engine.unified_delay = enabled;
    return {};
  });
}

std::string feedback_url() { return VELMORAN_FEEDBACK_URL; }
std::string metrics_endpoint() { return VELMORAN_METRICS_ENDPOINT; }

namespace {

using ordered = nlohmann::ordered_json;
using Slot = ipc::Slot<SettingsContext>;

[[nodiscard]] ipc::CommandResult get_ui_settings(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  const core::UiSettings& ui = doc->schema.ui;
  // `ordered_json` keeps the keys in the order of insertion, so the order of these lines is the
  // order in the reply.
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
[[nodiscard]] Result<bool> store_ui_text(SettingsContext& ctx, std::string core::UiSettings::* field,
                                         const std::string& value) {
  return ctx.store.write([&](state::StoreWriter& writer) -> Result<bool> {
    // `false` is a success here, not a failure: callers must look at the error first and at the
    // value second.
    if (writer.current().schema.ui.*field == value) return false;
    if (auto saved = writer.commit([&](core::StoreSchema& s) -> Result<void> {
          s.ui.*field = value;
          return {};
        });
        !saved)
      return fail(std::move(saved.error()));
    return true;
  });
}

// Accepts three names; a missing argument arrives as an empty string and is refused with the rest.
// The save comes first, so a failed one leaves window and pages with the old theme. Choosing the
// theme already stored answers null without applying or announcing it.
[[nodiscard]] ipc::CommandResult set_theme(SettingsContext& ctx, const std::string& theme) {
  if (theme != "dark" && theme != "light" && theme != "system") return ipc::reply_error(texts::invalid_theme(theme));
  const auto saved = store_ui_text(ctx, &core::UiSettings::theme, theme);
  if (!saved) return ipc::reply_error(saved.error());
  if (!*saved) return ipc::reply_null();
  ctx.app.apply_main_window_theme(theme);
  (void)ctx.shell.emit(ipc::events::kUiTheme, nlohmann::json(theme).dump());
  return ipc::reply_null();
}

// Works like `set_theme`, with one more rule of order: the message language is switched after the
// save and before the menu is rebuilt, so the new menu is not made while the old language is still
// set.
[[nodiscard]] ipc::CommandResult set_lang(SettingsContext& ctx, const std::string& lang) {
  if (lang != "zh" && lang != "en") return ipc::reply_error(texts::invalid_lang(lang));
  // A failed save answers in the language of before the change.
  const auto saved = store_ui_text(ctx, &core::UiSettings::lang, lang);
  if (!saved) return ipc::reply_error(saved.error());
  if (!*saved) return ipc::reply_null();
  set_message_language(lang);
  (void)ctx.shell.emit(ipc::events::kUiLang, nlohmann::json(lang).dump());
  ctx.app.refresh_status_menu();
  return ipc::reply_null();
}

// Takes the settings and the name of the probed executable from one snapshot, so `core_installed`
// belongs to the engine in the same reply even if the engine is switched during the probe.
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
  reply["core_installed"] = installed;
  return ipc::reply_json(reply.dump());
}

// A handler over the context, failing with the text that names `state` until it exists.
ipc::CommandHandler with_state(const Slot& slot,
                               std::function<ipc::CommandResult(SettingsContext&, ipc::CommandContext&)> body) {
  // Keeps a reference to the slot, so the slot must outlive the handlers. The body is moved in and
  // owned by the handler.
  return [&slot, body = std::move(body)](ipc::CommandContext& cc) -> ipc::CommandResult {
    // Looked up on each call rather than when the handler is built, so handlers can be registered
    // before the context exists.
    auto ctx = slot.require("state", cc.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    return body(**ctx, cc);
  };
}

// Binds one Preference value to a handler. The dereference needs a boolean `enabled`; each command
// bound through here declares it in its row.
ipc::CommandHandler preference(const Slot& slot, Preference field) {
  return with_state(slot, [field](SettingsContext& ctx, ipc::CommandContext& cc) {
    return ipc::reply_done(set_preference(ctx, field, *cc.args.boolean("enabled")));
  });
}

}  // namespace

// Builds the rows (name, kind, arguments) and then the handlers under the same names. The two
// lists are joined by spelling alone, so a new command needs an entry in both, and an argument
// read in a handler must carry the name and type of its row.
ipc::CommandFamily settings_commands(const Slot& state) {
  constexpr auto S = ipc::ArgType::String;
  constexpr auto B = ipc::ArgType::Boolean;
  constexpr auto O = ipc::ArgType::Object;
  constexpr auto Sy = ipc::CommandKind::Sync;
  constexpr auto As = ipc::CommandKind::Async;
  constexpr auto Bl = ipc::CommandKind::Blocking;
  constexpr auto InOrder = ipc::CommandKind::InOrder;
  // Commands that read a snapshot are Sync, while those that may probe an executable or drive the
  // engine are Blocking.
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
  auto& h = family.handlers;
  h["get_ui_settings"] =
      with_state(state, [](SettingsContext& ctx, ipc::CommandContext&) { return get_ui_settings(ctx); });
  h["set_theme"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& cc) {
    return set_theme(ctx, cc.args.string("theme").value_or(""));
  });
  h["set_lang"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& cc) {
    return set_lang(ctx, cc.args.string("lang").value_or(""));
  });
  h["get_engine_config"] =
      with_state(state, [](SettingsContext& ctx, ipc::CommandContext&) { return get_engine_config(ctx); });
  h["set_lightweight_close"] = preference(state, Preference::LightweightClose);
  h["set_deep_link_import_confirm"] = preference(state, Preference::DeepLinkImportConfirm);
  h["set_flag_emoji"] = preference(state, Preference::FlagEmoji);
  h["set_unified_delay"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& cc) {
    return ipc::reply_done(set_unified_delay(ctx, *cc.args.boolean("enabled")));
  });
  h["get_dns_settings"] = with_state(
      state, [](SettingsContext& ctx, ipc::CommandContext&) { return ipc::reply_json(dns_settings_json(ctx)); });
  // A missing argument goes to the reader as the JSON text `null`. Reading errors are wrapped with
  // the argument and command names, while errors of the change itself are passed on as they are.
  h["set_dns_settings"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& cc) {
    auto dns = read_dns_settings_argument(cc.args.json("settings").value_or("null"));
    if (!dns) return ipc::reply_error(ipc::invalid_args("settings", cc.command, dns.error()));
    return ipc::reply_done(set_dns_settings(ctx, *dns));
  });
  h["autostart_status"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext&) {
    auto r = ctx.shell.autostart_enabled();
    if (!r) return ipc::reply_error(r.error());
    return ipc::reply_json(*r ? "true" : "false");
  });
  // The argument is `enable` here, not `enabled` as in the preference switches; row and handler
  // must agree on it.
  h["autostart_set"] = with_state(state, [](SettingsContext& ctx, ipc::CommandContext& cc) {
    return ipc::reply_done(ctx.shell.set_autostart(*cc.args.boolean("enable")));
  });
  return family;
}

}  // namespace velmoran::app::settings
