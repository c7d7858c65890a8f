#include "app/lifecycle/run_events.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/lifecycle/exit_flow.h"
#include "app/platform/log/log.h"

namespace velmoran::app {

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

void present_main_window(platform::Shell& app, std::optional<std::string> page) {
  auto r = app.dispatch_main([&app, page] { show_main_window(app, page); });
  if (!r) platform::log::error("failed to schedule main window presentation: {}", r.error());
}

void show_main_window(platform::Shell& app, const std::optional<std::string>& page) {
  auto fail = [](const std::string& e) { platform::log::error("failed to present main window: {}", e); };
  if (auto r = app.set_activation_policy(platform::ActivationPolicy::Regular); !r) return fail(r.error());
  AppState* state = app_state_lookup(app);
  const bool existed = app.has_window(kMainWindowLabel);
  if (!existed) {
    platform::WindowSpec spec = startup_main_window_spec();
    spec.url = page ? fmt::format("index.html?goto={}", *page) : "index.html";
    spec.visible = false;
    spec.background.reset();
    if (auto r = app.create_window(spec); !r) return fail(r.error());
    std::string theme = "system";
    if (state) {
      std::lock_guard lock(state->store_mu);
      theme = state->store.schema.ui.theme;
    }
    apply_window_theme(app, kMainWindowLabel, theme);
  }
  auto r = app.dispatch_main([&app] { (void)app.show_window(kMainWindowLabel); });
  if (!r) return fail(r.error());
  if (state) {
    state->stay_alive_once.store(false, std::memory_order_release);
    auto manager = state->current_core_manager();
    std::lock_guard lock(manager->mu);
    if (manager->has_child) manager->handoff_saved = false;
  }
  if (page && existed) {
    if (auto e = app.emit("ui://goto", nlohmann::json(*page).dump()); !e) fail(e.error());
  }
}

void apply_window_theme(platform::Shell& app, const std::string& label, const std::string& theme) {
  const platform::Rgba light{246, 247, 249, 255}, dark{10, 12, 16, 255};
  bool use_dark;
  if (theme == "light") use_dark = false;
  else if (theme == "dark") use_dark = true;
  else use_dark = app.window_theme(label) == platform::Theme::Dark;
  (void)app.set_background(label, use_dark ? dark : light);
}

void on_run_event(platform::Shell& app, const platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Ready:
      break;  // the Dock icon has no counterpart without a Dock
    case Kind::Reopen:
      present_main_window(app, std::nullopt);
      break;
    case Kind::ExitRequested: {
      AppState* state = app_state_lookup(app);
      if (!state) return;
      if (!event.exit_code && state->stay_alive_once.exchange(false, std::memory_order_acq_rel)) {
        event.prevent_exit();
        return;
      }
      if (state->exit_phase.load(std::memory_order_acquire) == 2) return;
      event.prevent_exit();
      lifecycle::start_exit_preparation(app, event.exit_code);
      break;
    }
    case Kind::Exit: {
      AppState* state = app_state_lookup(app);
      if (!state) return;
      std::lock_guard lock(state->instance_lock_mu);
      state->instance_lock.reset();
      break;
    }
  }
}

}  // namespace velmoran::app
