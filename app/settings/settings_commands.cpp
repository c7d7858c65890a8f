#include "app/settings/settings_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/state/texts.h"
#include "core/json/record.h"
#include "core/render/dns_settings.h"
#include "core/store/store_commit.h"

#ifndef VELMORAN_FEEDBACK_URL
#define VELMORAN_FEEDBACK_URL "https://issues.velmoran.invalid/new/choose"
#endif
#ifndef VELMORAN_METRICS_ENDPOINT
#define VELMORAN_METRICS_ENDPOINT "https://metrics.velmoran.invalid"
#endif

namespace velmoran::app::settings {

std::string update_settings_json(SettingsContext& ctx) {
  const auto doc = ctx.store.snapshot();
  return fmt::format(R"({{"auto_check":{},"auto_download":{}}})", doc->schema.update.auto_check,
                     doc->schema.update.auto_download);
}

[[nodiscard]] Result<> set_preference(SettingsContext& ctx, Preference field, bool value) {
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

[[nodiscard]] Result<core::DnsSettings> read_dns_settings_argument(std::string_view json) {
  auto r = core::dns_settings_record().parse(json);
  // The JSON reader's own words.
  if (!r) return fail(core::Message::verbatim(r.error().to_string()));
  return *r;
}

[[nodiscard]] Result<> set_dns_settings(SettingsContext& ctx, const core::DnsSettings& dns) {
  auto held = ctx.changes.lock();
  // The settings as they are: nothing to check, save or apply.
  if (ctx.store.snapshot()->schema.dns == dns) return {};
  // The render check runs on the working copy alone, outside the store lock.
  return ctx.changes.run_locked(
      held, state::ConfigChange(
                [&](core::StoreSchema& after) -> Result<> {
                  if (auto refused = core::render::validate_dns_settings(dns, after.engine.engine))
                    return fail(*refused);
                  after.dns = dns;
                  return {};
                },
                [&](core::StoreSchema& after) -> Result<> {
                  if (after.active_profile && ctx.render_check) {
                    if (auto r = ctx.render_check(after, !ctx.changes.phase().safe_mode()); !r) return fail(r.error());
                  }
                  return {};
                }));
}

[[nodiscard]] Result<> set_unified_delay(SettingsContext& ctx, bool enabled) {
  auto held = ctx.changes.lock();
  if (ctx.changes.phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  const auto doc = ctx.store.snapshot();
  if (doc->schema.engine.unified_delay == enabled) return {};
  if (doc->schema.engine.engine == core::EngineKind::Singbox) {
    auto r = ctx.store.commit([&](core::StoreSchema& s) -> Result<> {
      s.engine.unified_delay = enabled;
      return {};
    });
    if (!r) return fail(r.error());
    return {};
  }
  return ctx.changes.run_locked(held, [enabled](core::StoreSchema& after) -> Result<> {
    after.engine.unified_delay = enabled;
    return {};
  });
}

std::string feedback_url() { return VELMORAN_FEEDBACK_URL; }
std::string metrics_endpoint() { return VELMORAN_METRICS_ENDPOINT; }

}  // namespace velmoran::app::settings
