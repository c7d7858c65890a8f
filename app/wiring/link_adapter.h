/*
 * Gives the link its engine, system proxy, menu and statistics through calls made on demand, so
 * the adapter holds no state of its own beyond the reference to the wiring. Both system proxy
 * changes end the same way: act, send the status, then return the result. Calls to the menu are
 * skipped while there is none.
 */
#pragma once
// The controller link's questions to the subsystems around it: the engine supervisor, the system
// proxy, the status menu and the traffic statistics. Its state services it is handed in its context.
#include "app/engine/texts.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::LinkAdapter final : link::LinkMediator {
  explicit LinkAdapter(Wiring& w) : w(w) {}
  AppState& state() const { return w.state(); }
  std::shared_ptr<engine::CoreManager> core_manager() const override { return state().current_core_manager(); }
  [[nodiscard]] Result<> start_core_unless_preparing_to_exit() override {
    auto r = engine::start_core_unless_preparing_to_exit(w.engine_host());
    // The error's kind does not fit into the plain result, so it is worked into the text together
    // with the message.
    if (!r) return fail(engine::texts::start_failed_with_kind(r.error().message, r.error().kind));
    return {};
  }
  bool system_proxy_enabled() const override { return state().sysproxy->enabled_port().has_value(); }
  [[nodiscard]] Result<> restore_system_proxy() override {
    auto r = sysproxy::restore_system_proxy_locked(*state().sysproxy);
    // The status goes out before the result is looked at, so the shell also gets the state that a
    // failed restore left behind.
    emit_sysproxy_status();
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  [[nodiscard]] Result<> enable_system_proxy(std::uint16_t port, bool with_takeover) override {
    auto& sp = *state().sysproxy;
    auto r =
        with_takeover ? sysproxy::enable_system_proxy_with_takeover(sp, port) : sysproxy::enable_system_proxy(sp, port);
    emit_sysproxy_status();
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  void spawn_proxy_groups_refresh(bool forced) override {
    if (auto* t = w.status_menu()) t->spawn_proxy_groups_refresh(forced);
  }
  void show_tray_speed(const std::string& title) override {
    if (auto* t = w.status_menu()) t->show_speed(title);
  }
  core::traffic_stats::TrafficStatsStore* traffic_stats() const override {
    // Null when the statistics service is absent or has no store; otherwise a borrowed pointer
    // that the service still owns.
    auto* stats = state().traffic_stats.get();
    return stats ? stats->store.get() : nullptr;
  }
  void emit_sysproxy_status() const { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  Wiring& w;
};

}  // namespace velmoran::app
