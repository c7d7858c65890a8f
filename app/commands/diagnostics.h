#pragma once
// The diagnosis commands' view of the application.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "app/ipc/command_table.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::commands {

struct DiagnosticsContext {
  std::filesystem::path data_dir;
  platform::Clock& clock;
};

// Network guard and diagnosis. `diag_log` appends the web UI's lines to webview.log in the data
// directory of the context (parameter name `state`).
ipc::CommandFamily diagnostics_commands(const ipc::Slot<DiagnosticsContext>& state);

// Appends "<Unix seconds at `now`> <line>\n" to webview.log in `data_dir`: never through a symbolic
// link, only to a regular file, which is kept at mode 0600. A line that cannot be written is lost.
void append_webview_log(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now,
                        std::string_view line);

}  // namespace velmoran::app::commands
