#pragma once
// The main window: its form at start, its presentation (created again when it is gone, brought to
// the front, on a page when asked) and its colours for the stored theme.
#include <optional>
#include <string>

#include "app/platform/shell/shell.h"

namespace velmoran::app::window {

inline constexpr const char* kMainWindowLabel = "main";

// The main window as the shell creates it at start.
platform::WindowSpec startup_main_window_spec();

// The colours of the window and its web view: light 246, 247, 249; dark 10, 12, 16.
inline constexpr platform::Rgba kLightChrome{246, 247, 249, 255};
inline constexpr platform::Rgba kDarkChrome{10, 12, 16, 255};

// Applies the theme ("light", "dark", anything else follows the system) to the window: its
// appearance, and the colours of the window and its web view. Main thread.
void apply_window_theme(platform::WindowHost& windows, const std::string& label, const std::string& theme);

// Shows the main window: what other subsystems are handed of this folder.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Queues the presentation of the main window on the main thread, on the page when one is given.
  virtual void present_main_window(std::optional<std::string> page) = 0;
};

class MainWindow final : public Presenter {
 public:
  // What the presentation asks of the rest of the application.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    // The stored theme; "system" before the application state exists.
    virtual std::string stored_theme() = 0;
    // The main window was shown: what a presentation resets elsewhere (lightweight mode's one-shot
    // permission to stay alive, the engine's hand-off).
    virtual void main_window_presented() = 0;
  };

  MainWindow(platform::WindowHost& windows, platform::EventEmitter& events, platform::MainThread& main, Mediator& app)
      : windows_(windows), events_(events), main_(main), app_(app) {}

  void present_main_window(std::optional<std::string> page) override;
  // The main-thread body of the presentation.
  void show(const std::optional<std::string>& page);
  // Applies the theme to the main window, when it exists, on the main thread (at once when called
  // there).
  void apply_theme(const std::string& theme);
  // From now on a change of the system's light or dark choice gives the main window the colours of
  // the stored theme again while that theme follows the system.
  void follow_system_theme();

 private:
  platform::WindowHost& windows_;
  platform::EventEmitter& events_;
  platform::MainThread& main_;
  Mediator& app_;
};

}  // namespace velmoran::app::window
