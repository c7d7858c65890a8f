#pragma once
// The settings commands' view of the application: the store,
// where an engine executable may lie, the events to the pages, and a mediator for the follow-ups of
// a change that other subsystems carry out.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/ipc/command_table.h"
#include "app/platform/shell/shell.h"
#include "app/settings/settings_commands.h"
#include "app/state/store_service.h"
#include "core/store/store_file.h"

namespace velmoran::app::commands {

class SettingsMediator {
 public:
  virtual ~SettingsMediator() = default;
  // Applies the theme to the main window on the main thread, when that window exists.
  virtual void apply_main_window_theme(const std::string& theme) = 0;
  // Rebuilds the status menu (its texts follow the stored language).
  virtual void refresh_status_menu() = 0;
};

struct SettingsContext {
  state::StoreService& store;
  std::filesystem::path data_dir;
  // The folder of the running executable (none: unknown); an engine executable beside it counts as
  // installed, like one in `binaries` of the data directory.
  std::optional<std::filesystem::path> program_dir;
  platform::EventEmitter& events;
  SettingsMediator& app;
};

// Application settings: UI, engine configuration, DNS and autostart. `get_ui_settings`,
// `set_theme`, `set_lang` and `get_engine_config` work on the context under the parameter name
// `state`; the other setters, DNS, unified delay and launch at login work on the settings
// subsystem's context `prefs`.
ipc::CommandFamily settings_commands(const ipc::Slot<SettingsContext>& state,
                                     const ipc::Slot<settings::SettingsContext>& prefs);

}  // namespace velmoran::app::commands
