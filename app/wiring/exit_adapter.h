#pragma once
// The exit flow's questions and actions: the proxy restore, the engine's stop and handoff, the shell's exit.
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
    auto& registry = state().link->streams.registry;
    std::lock_guard lock(registry.mu);
    for (auto& [name, handle] : registry.handles)
      if (handle) handle->stop();
  }
  [[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff() override {
    return engine::check_core_handoff(*state().current_core_manager());
  }
  void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  void refresh_tray_menu() override { w.events().refresh_status_menu(); }
  void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
  bool reply_to_terminate(bool terminate) override { return lifecycle::reply_to_terminate(terminate); }
  void exit_now(int status) override { w.shell_.exit_now(status); }
  void request_exit(int code) override { w.shell_.request_exit(code); }
  void end_process(int status) override {
    platform::log::error("the event loop cannot take the exit; ending with status {}", status);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  void post_system_notification(const std::string& title, const std::string& body) override {
    if (auto r = w.shell_.notification_poster()->post({title, body, std::nullopt}); !r)
      platform::log::warn("system notification not posted: {}", r.error());
  }
  [[nodiscard]] Result<> register_guard_agent(const std::string& session_id) override {
    return lifecycle::register_guard_agent(state().data_dir, session_id);
  }
  Wiring& w;
};

}  // namespace velmoran::app
