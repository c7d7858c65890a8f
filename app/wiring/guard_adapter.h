#pragma once
// The network guard's questions, answered from the application state.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::GuardAdapter final : guard::GuardHost {
  explicit GuardAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  platform::Clock& clock() override { return w.clock_; }
  std::filesystem::path data_dir() override { return state().data_dir; }
  bool preparing_to_exit() override { return state().phase.preparing_to_exit(); }
  bool config_changing() override { return state().changes->changing(); }
  sysproxy::SysproxyController& sysproxy() override { return *state().sysproxy; }
  engine::CoreStatus engine_status() override { return engine_status_of(state()); }
  std::optional<std::uint32_t> engine_pid() override { return engine_pid_of(state()); }
  std::optional<bridge::ControllerEndpoint> controller_endpoint() override { return controller_endpoint_of(state()); }
  void with_store(const std::function<void(const core::StoreSchema&)>& read) override {
    read(state().store->snapshot()->schema);
  }
  void emit(const std::string& event, const std::string& json_payload) override {
    w.events().emit(event, json_payload);
  }
  notifications::Publisher notices() override { return w.notices(); }
  state::OperationSlot::Token try_hold_engine_restart() override { return state().engine_restart.try_acquire(); }
  state::ConfigChangeService::Lock try_lock_config_change() override { return state().changes->try_lock(); }
  bool stop_engine() override { return engine::stop_core(*state().current_core_manager()); }
  [[nodiscard]] Result<> start_engine_and_wait() override {
    if (auto started = engine::ensure_core(w.engine_host()); !started)
      return fail(std::move(started.error().message));
    return engine::wait_core_started(w.engine_host());
  }
  state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
  void decision_log(const std::string& line) override { append_core_decision_log(state().data_dir / "runtime", line); }
  [[nodiscard]] Result<> switch_tun(bool enable) override { return tun::switch_tun(*w.tun_, enable); }
  void set_config_changing(bool changing) override { state().changes->set_changing(changing); }
  void count_config_revision() override { state().changes->count_revision(); }
  void report_tun_switch_result(const std::string& source, const std::string& code,
                                const Result<>& result) override {
    tun::report_tun_switch_result(*w.tun_, source, code, result);
  }
  std::filesystem::path engine_executable() override {
    return engine::engine_binary_path(state().current_core_manager());
  }
  bool signal_core_graceful_restart() override {
    return engine::signal_core_graceful_restart(*state().current_core_manager(), w.clock_);
  }
  void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  void refresh_status_menu() override { w.events().refresh_status_menu(); }
  Wiring& w;
};

}  // namespace velmoran::app
