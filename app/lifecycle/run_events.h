#pragma once
// The main window's presentation and the run events of the shell.
#include <optional>
#include <string>

#include "app/platform/shell/shell.h"

namespace velmoran::app {

inline constexpr const char* kMainWindowLabel = "main";

// The main window as the shell creates it at start.
platform::WindowSpec startup_main_window_spec();

// Queues the presentation of the main window (created again when it is gone) on the main thread.
void present_main_window(platform::Shell& app, std::optional<std::string> page);
// The main-thread body of the presentation.
void show_main_window(platform::Shell& app, const std::optional<std::string>& page);
// Applies the theme ("light", "dark", anything else follows the system) to the window's colours.
void apply_window_theme(platform::Shell& app, const std::string& label, const std::string& theme);

// The run-event callback of the event loop.
void on_run_event(platform::Shell& app, const platform::RunEvent& event);

}  // namespace velmoran::app
