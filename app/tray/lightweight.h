#pragma once
// Lightweight mode: the main window goes (its web view and web process released) together with the
// window's data feeds, while the engine, the system proxy and the status menu go on; presenting the
// main window later builds it again. It needs an engine that can be handed over: without one the
// main window is only hidden.
#include <cstdint>
#include <optional>
#include <string>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::tray {

// What lightweight mode asks of the rest of the application.
class LightweightHost {
 public:
  virtual ~LightweightHost() = default;
  // The application prepares to exit.
  virtual bool preparing_to_exit() = 0;
  // Saves the running engine's handoff information: its process id, none when no engine process
  // exists, or why it cannot be handed over.
  [[nodiscard]] virtual Result<std::optional<std::uint32_t>> check_core_handoff() = 0;
  // The one-shot permission to outlive the last window (absorbs one exit request without a code).
  virtual void set_lightweight_flag(bool on) = 0;
  // Drops the window's traffic, connections and logs feeds; the engine-bound streams (the status
  // menu's speed, the statistics, the log cache) go on.
  virtual void stop_window_streams() = 0;
};

// Main thread. Nothing while the application prepares to exit.
void enter_lightweight_mode(platform::WindowHost& windows, LightweightHost& app);

}  // namespace velmoran::app::tray
