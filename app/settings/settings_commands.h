#pragma once
// The settings command family, rows and bodies together, over one context: the UI settings' getter,
// the theme and language setters and the preference switches (saved with rollback through the store
// service), the engine settings' getter, the engine and DNS settings that go through the
// configuration-change transaction, and launch at login through the shell. Beside them the update
// switches' reading and the two build settings (the feedback page, the activity report's endpoint)
// that the neighbouring families use.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ipc/command_table.h"
#include "app/language/result.h"
#include "app/platform/shell/shell.h"
#include "app/settings/activity.h"
#include "app/state/config_change.h"
#include "app/state/store_service.h"
#include "core/store/store_file.h"

namespace velmoran::app::settings {

// The follow-ups of a change that other subsystems carry out.
class SettingsMediator {
 public:
  virtual ~SettingsMediator() = default;
  // Applies the theme to the main window on the main thread, when that window exists.
  virtual void apply_main_window_theme(const std::string& theme) = 0;
  // Rebuilds the status menu (its texts follow the stored language).
  virtual void refresh_status_menu() = 0;
};

// Everything the settings commands work on (and the update and activity families beside them).
struct SettingsContext {
  state::StoreService& store;
  state::ConfigChangeService& changes;
  ActivityState& activity;
  // Launch at login, and the events to the pages.
  platform::Shell& shell;
  // Renders the candidate document's active profile (with overrides unless in safe mode) and
  // answers the render error.
  std::function<Result<>(const core::StoreSchema&, bool apply_overrides)> render_check;
  std::filesystem::path data_dir;
  // The folder of the running executable (none: unknown); an engine executable beside it counts as
  // installed, like one in `binaries` of the data directory.
  std::optional<std::filesystem::path> program_dir;
  SettingsMediator& app;
};

// The family, each command given the context under the parameter name `state`: get_ui_settings,
// set_theme, set_lang, set_lightweight_close, set_deep_link_import_confirm, get_engine_config,
// set_flag_emoji, set_unified_delay, get_dns_settings, set_dns_settings, autostart_status,
// autostart_set.
ipc::CommandFamily settings_commands(const ipc::Slot<SettingsContext>& state);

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
