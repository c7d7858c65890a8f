#pragma once
// The setup hook: turns the data directory into a running application and registers AppState.
#include <filesystem>
#include <optional>
#include <string>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/platform/shell/single_instance.h"

namespace velmoran::app {

class Wiring;

struct SetupOptions {
  platform::Clock* clock = &platform::system_clock();
  // The data directory as the entry resolved it (none: HOME unset or relative, a fatal start).
  std::optional<std::filesystem::path> data_dir;
  // When given, the instance socket is served once the instance lock is held; a second launch's
  // arguments reach the shell's second-launch handler.
  platform::SingleInstanceServer* single_instance = nullptr;
  // The composition root's wiring that the entry built the command table over; setup registers
  // one of its own with the shell when none is given.
  Wiring* wiring = nullptr;
  // The program that runs the status-menu helper (this executable); none: the status item lives
  // in this process.
  std::optional<std::filesystem::path> status_menu_helper;
  // Tests leave the background threads out.
  bool start_background = true;
};

// Nothing, or the message of what ended the start.
[[nodiscard]] Result<void> setup_app(platform::Shell& app, const SetupOptions& options = {});

}  // namespace velmoran::app
