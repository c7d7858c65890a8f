#include "app/window/main_window.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  spec.background = platform::Rgba{10, 12, 16, 255};
  return spec;
}

void MainWindow::present_main_window(std::optional<std::string> page) {
  auto r = main_.dispatch_main([this, page] { show(page); });
  if (!r) platform::log::error("failed to schedule main window presentation: {}", r.error());
}

void MainWindow::show(const std::optional<std::string>& page) {
  auto fail = [](const std::string& e) { platform::log::error("failed to present main window: {}", e); };
  if (auto r = windows_.set_activation_policy(platform::ActivationPolicy::Regular); !r) return fail(r.error());
  const bool existed = windows_.has_window(kMainWindowLabel);
  if (!existed) {
    platform::WindowSpec spec = startup_main_window_spec();
    spec.url = page ? fmt::format("index.html?goto={}", *page) : "index.html";
    spec.visible = false;
    spec.background.reset();
    if (auto r = windows_.create_window(spec); !r) return fail(r.error());
    apply_window_theme(windows_, kMainWindowLabel, app_.stored_theme());
  }
  auto r = main_.dispatch_main([this] { (void)windows_.show_window(kMainWindowLabel); });
  if (!r) return fail(r.error());
  app_.main_window_presented();
  if (page && existed) {
    if (auto e = events_.emit("ui://goto", nlohmann::json(*page).dump()); !e) fail(e.error());
  }
}

void apply_window_theme(platform::WindowHost& windows, const std::string& label, const std::string& theme) {
  const platform::Rgba light{246, 247, 249, 255}, dark{10, 12, 16, 255};
  bool use_dark;
  if (theme == "light")
    use_dark = false;
  else if (theme == "dark")
    use_dark = true;
  else
    use_dark = windows.window_theme(label) == platform::Theme::Dark;
  (void)windows.set_background(label, use_dark ? dark : light);
}

}  // namespace velmoran::app::window
