#pragma once
// The exit flow's engine side: the proxy restore, the engine's stop and handoff, the guard agent,
// and the surfaces shown again after a blocked exit.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ExitAdapter final : lifecycle::ExitFlow::Mediator {
  explicit ExitAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  void restore_proxies_for_exit(bool tun_enable) override {
    sysproxy::restore_proxies_for_exit(*state().sysproxy, tun_enable);
  }
  void cancel_sysproxy_exit() override { state().sysproxy->cancel_exit(); }
  bool stop_engine_for_exit() override { return engine::stop_core_for_exit(state().current_core_manager()); }
  void stop_controller_streams() override {
    if (w.link_) w.link_->streams().stop_all();
  }
  [[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff() override {
    return engine::check_core_handoff(*state().current_core_manager());
  }
  [[nodiscard]] Result<> register_guard_agent(const std::string& session_id) override {
    return lifecycle::register_guard_agent(state().data_dir, session_id);
  }
  void show_running_again() override {
    sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status());
    w.events().refresh_status_menu();
    w.main_window().present_main_window(std::nullopt);
  }
  Wiring& w;
};

}  // namespace velmoran::app
