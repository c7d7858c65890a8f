#pragma once
// The bodies of the settings commands: the preference setters over the store document (saved
// with rollback), the engine and DNS settings that go through the configuration-change transaction, launch at
// login through the shell, the activity switch and the feedback page's address. The command family binds them.
#include <mutex>
#include <optional>
#include <string>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"
#include "app/settings/activity.h"
#include "app/state/config_change.h"
#include "app/state/store_service.h"
#include "core/store/store_file.h"

namespace velmoran::app::settings {

// Everything the settings commands work on.
struct SettingsContext {
  state::StoreService& store;
  state::ConfigChangeService& changes;
  ActivityState& activity;
  platform::Shell& shell;
  // Renders the candidate document's active profile (with overrides unless in safe mode) and
  // answers the render error.
  std::function<Result<>(const core::StoreSchema&, bool apply_overrides)> render_check;
};

// The preference fields that the one-field setters change.
enum class Preference { LightweightClose, DeepLinkImportConfirm, UpdateAutoCheck, UpdateAutoDownload, FlagEmoji };

// {"auto_check":..,"auto_download":..}
std::string update_settings_json(SettingsContext& ctx);
[[nodiscard]] Result<> set_preference(SettingsContext& ctx, Preference field, bool value);

// {"mode":..,"proxy_nameservers":[..],"direct_nameservers":[..],"bootstrap_nameservers":[..]}
std::string dns_settings_json(SettingsContext& ctx);
// The `settings` argument as the UI sends it (object or array form); the reader's words on refusal.
[[nodiscard]] Result<core::DnsSettings> read_dns_settings_argument(std::string_view json);
[[nodiscard]] Result<> set_dns_settings(SettingsContext& ctx, const core::DnsSettings& dns);
[[nodiscard]] Result<> set_unified_delay(SettingsContext& ctx, bool enabled);

// The feedback form, a build setting (the feedback command opens it as the troubleshooting guide
// is opened).
std::string feedback_url();

// The metrics endpoint of the activity report, a build setting.
std::string metrics_endpoint();

}  // namespace velmoran::app::settings
