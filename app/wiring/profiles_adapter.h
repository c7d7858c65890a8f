#pragma once
// The profiles subsystem's questions: its renders, the engine's stop and start, and what the page is told.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ProfilesAdapter final : profiles::Mediator {
  explicit ProfilesAdapter(Wiring& w) : w(w) {}
  [[nodiscard]] std::expected<void, core::Message> render_check(
      const core::StoreSchema& store, std::optional<core::yaml::Value> active_reading) override {
    auto checked = w.renderer_.check(store, !safe_mode(), std::move(active_reading));
    if (!checked) return std::unexpected(core::render::render_error_message(checked.error()));
    return {};
  }
  [[nodiscard]] std::expected<std::vector<core::groups::GroupDegradation>, core::Message> render_custom_groups(
      const core::StoreSchema& store, std::string_view profile_id, bool apply_overrides) override {
    return core::render::render_with_overrides_and_groups(store, profile_id, apply_overrides, w.renderer_.env());
  }
  bool safe_mode() override { return w.state().phase.safe_mode(); }
  void refresh_tray_menu() override { w.events().refresh_status_menu(); }
  void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
  engine::CoreStatus::State engine_state() override {
    return engine::core_manager_status(engine::current_manager(w.engine_host())).state;
  }
  // The caller holds the transaction lock.
  bool stop_core() override { return engine::stop_core(*engine::current_manager(w.engine_host())); }
  [[nodiscard]] Result<void> start_core() override {
    if (auto started = engine::start_core_unless_preparing_to_exit(w.engine_host()); !started)
      return fail(std::move(started.error().message));
    return engine::wait_core_started(w.engine_host());
  }
  std::optional<std::uint16_t> recorded_sysproxy_port() override { return w.state().sysproxy->enabled_port(); }
  [[nodiscard]] Result<void> tun_cleanup_report() override {
    if (auto restored = tun::tun_cleanup_report(*w.tun_); !restored) return fail(std::move(restored.error()));
    return {};
  }
  void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, w.state().sysproxy->status()); }
  void emit_core_status() override {
    w.events().emit("core://status", engine::core_manager_status(engine::current_manager(w.engine_host())).to_json());
  }
  [[nodiscard]] std::expected<void, profiles::RuleSetRefreshFailure> refresh_rule_set(const std::string& id) override {
    return commands::scheduled_rule_set_refresh(*w.routing_, id);
  }
  std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                 const std::string& cancel) override {
    return w.shell_.ask(title, message, confirm, cancel);
  }
  Wiring& w;
};

}  // namespace velmoran::app
