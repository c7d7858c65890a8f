/*
 * Gives the engine's supervisor and commands their view of the application, fetching the state on
 * each call. The object exists before the state does, and most answers end the process without it,
 * so a caller that may run early has to ask `has_state()` first.
 */
#pragma once
// The engine supervisor's questions, answered from the application state.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::EngineAdapter final : engine::CoreCommandHost {
  explicit EngineAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  bool has_state() override { return w.attached_state() != nullptr; }
  std::filesystem::path data_dir() override { return state().data_dir; }
  engine::SupervisorCell& managers() override { return *state().core_manager; }
  state::ConfigChangeService& changes() override { return *state().changes; }
  engine::StatusCallback status_callback() override { return w.core_status_callback(); }
  std::optional<std::uint16_t> system_proxy_port() override { return state().sysproxy->enabled_port(); }
  [[nodiscard]] Result<> suspend_system_proxy_for_tun() override {
    auto suspended = sysproxy::suspend_system_proxy_for_tun(*state().sysproxy);
    // Only the error is passed on; whatever a successful suspension returns is dropped.
    if (!suspended) return fail(std::move(suspended.error()));
    return {};
  }
  void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  engine::ConfigRenderer& renderer() override { return w.config_renderer(); }
  engine::SupervisorEnv supervisor_env() override {
    engine::SupervisorEnv env;
    env.clock = &w.clock_;
    env.threads = &platform::background_threads();
    // The environment carries plain pointers to this adapter and the wiring's clock, so both must
    // outlive whatever is built from it.
    env.host = this;
    return env;
  }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  // Lives in the application state because the network guard's context is given the same slot, so
  // both see one restart operation.
  state::OperationSlot& restart_slot() override { return state().engine_restart; }
  state::OperationSlot& download_slot() override { return download; }
  void publish(core::notices::Notice notice) override { w.events().publish(std::move(notice)); }
  void emit(std::string_view event, const std::string& payload_json) override { w.events().emit(event, payload_json); }
  Wiring& w;
  state::OperationSlot download;  // the engine download's alone
};

}  // namespace velmoran::app
