/*
 * Answers the backup workflow's calls by passing them on to the application's own parts: the shell
 * opens the dialogs, the renderer builds the configuration, and the events refresh the menu. These
 * are reached through a reference to the Wiring, which must therefore outlive the adapter; the
 * status table comes from a free function instead.
 */
#pragma once
// The backup workflow's file dialogs, its render and the statuses it clears.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::WorkflowAdapter final : workflow::Mediator {
  explicit WorkflowAdapter(Wiring& w) : w(w) {}
  static std::vector<platform::FileFilter> json_filter() { return {{"JSON", {"json"}}}; }
  std::optional<std::filesystem::path> choose_package_file() override {
    return w.shell_.open_file_dialog("", json_filter());
  }
  std::optional<std::filesystem::path> choose_package_target(const std::string& default_name) override {
    return w.shell_.save_file_dialog("", default_name, json_filter());
  }
  [[nodiscard]] Result<std::string> render_with_overrides(const core::StoreSchema& store) override {
    auto rendered = w.renderer_.render(store, true);
    // The render's error becomes a message here, since the workflow knows nothing of render
    // errors.
    if (!rendered) return fail(core::render::render_error_message(rendered.error()));
    return std::move(rendered->config);
  }
  void clear_update_statuses() override { profiles::update_status_table().clear(); }
  void refresh_tray_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
