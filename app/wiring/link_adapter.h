#pragma once
// The controller link's questions, answered from the application state: the engine, the configuration change, safe mode
// and the system proxy.
#include "app/engine/texts.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::LinkAdapter final : link::LinkMediator {
  explicit LinkAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  std::shared_ptr<engine::CoreManager> core_manager() override { return state().current_core_manager(); }
  std::uint64_t config_revision() override { return state().changes->revision(); }
  bool config_change_active() override { return state().changes->changing(); }
  bool preparing_to_exit() override { return state().phase.preparing_to_exit(); }
  state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
  state::ConfigChangeService::Lock try_lock_config_change() override { return state().changes->try_lock(); }
  std::unique_lock<std::mutex> lock_proxy_selection() override { return state().changes->lock_proxy_selection(); }
  bool engine_is_singbox() override {
    return state().store->snapshot()->schema.engine.engine == core::EngineKind::Singbox;
  }
  bool logs_save_enabled() override { return state().store->snapshot()->schema.logs.save_enabled; }
  std::uint16_t mixed_port() override { return state().store->snapshot()->schema.engine.mixed_port; }
  bool tun_enabled() override { return state().store->snapshot()->schema.engine.tun_enable; }
  void read_active_profile(const std::function<void(std::string_view, std::string_view)>& read) override {
    const auto doc = state().store->snapshot();
    const auto& schema = doc->schema;
    if (!schema.active_profile) return;
    for (const auto& p : schema.profiles)
      if (p.id == *schema.active_profile) return read(p.id, p.content);
  }
  bool begin_safe_mode() override { return state().phase.begin_safe_mode(); }
  void end_safe_mode() override { state().phase.set_safe_mode(false); }
  [[nodiscard]] Result<> disable_overrides_and_save() override {
    return state().store->commit([](core::StoreSchema& doc) {
      for (auto& o : doc.overrides) o.enabled = false;
      return std::expected<void, core::Message>{};
    });
  }
  [[nodiscard]] Result<> start_core_unless_preparing_to_exit() override {
    auto r = engine::start_core_unless_preparing_to_exit(w.engine_host());
    if (!r) return fail(engine::texts::start_failed_with_kind(r.error().message, r.error().kind));
    return {};
  }
  bool set_admin_prompt_allowed(bool allowed) override {
    // Per thread; the supervisor reads it before it asks for administrator authorization.
    return engine::set_admin_prompt_allowed(allowed);
  }
  bool system_proxy_enabled() override { return state().sysproxy->enabled_port().has_value(); }
  [[nodiscard]] Result<> restore_system_proxy() override {
    if (auto r = sysproxy::restore_system_proxy_locked(*state().sysproxy); !r)
      return fail(std::move(r.error()));
    return {};
  }
  [[nodiscard]] Result<> enable_system_proxy(std::uint16_t port, bool with_takeover) override {
    auto& sp = *state().sysproxy;
    auto r = with_takeover ? sysproxy::enable_system_proxy_with_takeover(sp, port)
                           : sysproxy::enable_system_proxy(sp, port);
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  void refresh_tray_menu() override { w.events().refresh_status_menu(); }
  void spawn_proxy_groups_refresh(bool forced) override {
    if (auto* t = w.status_menu()) t->spawn_proxy_groups_refresh(forced);
  }
  void show_tray_speed(const std::string& title) override {
    if (auto* t = w.status_menu()) t->show_speed(title);
  }
  core::traffic_stats::TrafficStatsStore* traffic_stats() override {
    auto* stats = state().traffic_stats.get();
    return stats ? stats->store.get() : nullptr;
  }
  std::filesystem::path data_dir() override { return state().data_dir; }
  Wiring& w;
};

}  // namespace velmoran::app
