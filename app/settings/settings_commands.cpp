#include "app/settings/settings_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/settings/language/message_language.h"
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
  bool check, download;
  {
    std::lock_guard lock(ctx.store_mu);
    check = ctx.store.schema.update.auto_check;
    download = ctx.store.schema.update.auto_download;
  }
  return fmt::format(R"({{"auto_check":{},"auto_download":{}}})", check, download);
}

std::expected<void, std::string> set_preference(SettingsContext& ctx, Preference field, bool value) {
  auto member = [field](core::StoreSchema& s) -> bool& {
    switch (field) {
      case Preference::LightweightClose: return s.ui.lightweight_close;
      case Preference::DeepLinkImportConfirm: return s.ui.deep_link_import_confirm;
      case Preference::UpdateAutoCheck: return s.update.auto_check;
      case Preference::UpdateAutoDownload: return s.update.auto_download;
      case Preference::FlagEmoji: break;
    }
    return s.engine.flag_emoji;
  };
  std::lock_guard lock(ctx.store_mu);
  // An unchanged switch is not saved again.
  if (member(ctx.store.schema) == value) return {};
  auto r = core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& s) -> std::expected<void, core::Message> {
    member(s) = value;
    return {};
  });
  if (!r) return std::unexpected(localized(r.error()));
  return {};
}

std::string dns_settings_json(SettingsContext& ctx) {
  core::DnsSettings dns;
  {
    std::lock_guard lock(ctx.store_mu);
    dns = ctx.store.schema.dns;
  }
  return core::dns_settings_record().to_text(dns, core::json::Layout::Compact);
}

std::expected<core::DnsSettings, std::string> read_dns_settings_argument(std::string_view json) {
  auto r = core::dns_settings_record().parse(json);
  if (!r) return std::unexpected(r.error().to_string());
  return *r;
}

std::expected<void, std::string> set_dns_settings(SettingsContext& ctx, const core::DnsSettings& dns) {
  std::lock_guard config(ctx.config_lock);
  {
    // The settings as they are: nothing to check, save or apply.
    std::lock_guard lock(ctx.store_mu);
    if (ctx.store.schema.dns == dns) return {};
  }
  // The transaction applies the edit to its working copy and again to the live document at
  // commit: the render check runs on the first pass only, outside the store lock.
  bool checked = false;
  return engine::run_config_change(ctx.changes, [&](core::StoreSchema& after) -> std::expected<void, std::string> {
    if (auto refused = core::render::validate_dns_settings(dns, after.engine.engine))
      return std::unexpected(localized(*refused));
    if (!checked && after.active_profile && ctx.render_check) {
      core::StoreSchema candidate = core::clone_store_schema(after);
      candidate.dns = dns;
      const bool safe = ctx.changes.safe_mode.load(std::memory_order_acquire);
      if (auto r = ctx.render_check(candidate, !safe); !r) return std::unexpected(r.error());
    }
    checked = true;
    after.dns = dns;
    return {};
  });
}

std::expected<void, std::string> set_unified_delay(SettingsContext& ctx, bool enabled) {
  std::lock_guard config(ctx.config_lock);
  if (ctx.changes.exit_phase.load(std::memory_order_acquire) != 0)
    return std::unexpected(engine::preparing_to_exit_text());
  core::EngineKind engine;
  {
    std::lock_guard lock(ctx.store_mu);
    engine = ctx.store.schema.engine.engine;
    if (ctx.store.schema.engine.unified_delay == enabled) return {};
  }
  if (engine == core::EngineKind::Singbox) {
    std::lock_guard lock(ctx.store_mu);
    if (ctx.store.schema.engine.unified_delay == enabled) return {};
    auto r =
        core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& s) -> std::expected<void, core::Message> {
          s.engine.unified_delay = enabled;
          return {};
        });
    if (!r) return std::unexpected(localized(r.error()));
    return {};
  }
  return engine::run_config_change(ctx.changes,
                                   [enabled](core::StoreSchema& after) -> std::expected<void, std::string> {
                                     after.engine.unified_delay = enabled;
                                     return {};
                                   });
}

std::string feedback_url() { return VELMORAN_FEEDBACK_URL; }
std::string metrics_endpoint() { return VELMORAN_METRICS_ENDPOINT; }

}  // namespace velmoran::app::settings
