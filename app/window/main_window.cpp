/*
 * Presents the main window and keeps its colours in step with the stored theme. A presentation is
 * queued to the main thread, where `show` creates the window if it is gone, queues its showing and
 * delivers the requested page. Theme changes, whether from the application or the system, end in
 * `apply_window_theme`.
 */
#include "app/window/main_window.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/platform/log/log.h"

namespace velmoran::app::window {

platform::WindowSpec startup_main_window_spec() {
  platform::WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.url = "index.html";
  spec.title = "Velmoran";
  spec.width = 1120;
  spec.height = 720;
  spec.min_width = 880;
  spec.min_height = 560;
  spec.centered = true;
  spec.visible = true;
  spec.overlay_title_bar = true;
  spec.background = kDarkChrome;
  return spec;
}

void MainWindow::present_main_window(std::optional<std::string> page) {
  // The page is captured by value because the body may run after this call has returned.
  auto r = main_.dispatch_main([this, page] { show(page); });
  if (!r) platform::log::error("failed to schedule main window presentation: {}", r.error());
}

void MainWindow::show(const std::optional<std::string>& page) {
  auto fail = [](const std::string& e) { platform::log::error("failed to present main window: {}", e); };
  if (auto r = windows_.set_activation_policy(platform::ActivationPolicy::Regular); !r) return fail(r.error());
  // Read before creation, since it decides how the page travels: a new window gets it in its URL,
  // an existing one through an event.
  const bool existed = windows_.has_window(kMainWindowLabel);
  if (!existed) {
    platform::WindowSpec spec = startup_main_window_spec();
    spec.url = page ? fmt::format("index.html?goto={}", *page) : "index.html";
    // Created hidden and without the startup background, so the stored theme's colours are applied
    // before the window is shown.
    spec.visible = false;
    spec.background.reset();
    if (auto r = windows_.create_window(spec); !r) return fail(r.error());
    apply_window_theme(windows_, kMainWindowLabel, app_.stored_theme());
  }
  // Only a failure to queue ends the presentation here; the result of showing the window is
  // dropped.
  auto r = main_.dispatch_main([this] { (void)windows_.show_window(kMainWindowLabel); });
  if (!r) return fail(r.error());
  app_.main_window_presented();
  if (page && existed) {
    // `dump` makes the page a quoted JSON string.
    if (auto e = events_.emit(ipc::events::kUiGoto, nlohmann::json(*page).dump()); !e) fail(e.error());
  }
}

void MainWindow::apply_theme(const std::string& theme) {
  auto apply = [this, theme] {
    // Tested inside the closure, as the window may be gone by the time a queued call runs.
    if (windows_.has_window(kMainWindowLabel)) apply_window_theme(windows_, kMainWindowLabel, theme);
  };
  if (main_.on_main_thread()) return apply();
  (void)main_.dispatch_main(apply);
}

void MainWindow::follow_system_theme() {
  windows_.watch_system_theme([this] {
    // Read anew at each change, so a theme stored after registration counts.
    const std::string theme = app_.stored_theme();
    if (theme != "light" && theme != "dark" && windows_.has_window(kMainWindowLabel))
      apply_window_theme(windows_, kMainWindowLabel, theme);
  });
}

void apply_window_theme(platform::WindowHost& windows, const std::string& label, const std::string& theme) {
  // Stays empty for "system", which clears any earlier fixed appearance; the background then
  // follows what `window_theme` reports.
  std::optional<platform::Theme> appearance;
  if (theme == "light")
    appearance = platform::Theme::Light;
  else if (theme == "dark")
    appearance = platform::Theme::Dark;
  (void)windows.set_window_appearance(label, appearance);
  // With no appearance of its own the window shows the system's theme; light when that is unknown.
  const bool dark = (appearance ? appearance : windows.window_theme(label)) == platform::Theme::Dark;
  (void)windows.set_background(label, dark ? kDarkChrome : kLightChrome);
}

}  // namespace velmoran::app::window
