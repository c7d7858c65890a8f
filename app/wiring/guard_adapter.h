/*
 * Passes the guard's calls on to the engine and TUN functions. The engine calls look the current
 * supervisor up anew each time, so nothing here keeps a supervisor from one call to the next.
 * Switching TUN and reporting the result are two separate calls on the same object behind w.tun_,
 * which must exist before either is made.
 */
#pragma once
// The network guard's questions of the engine and TUN, answered from the application state.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::GuardAdapter final : guard::GuardHost {
  explicit GuardAdapter(Wiring& w) : w(w) {}
  AppState& state() const { return w.state(); }
  guard::EngineView engine() const override {
    // One supervisor for the three answers, so that they describe the same engine.
    const auto manager = state().current_core_manager();
    return {engine::core_manager_status(manager), engine::core_run_state(manager),
            engine::controller_endpoint_snapshot(manager)};
  }
  std::filesystem::path engine_executable() const override {
    return engine::engine_binary_path(state().current_core_manager());
  }
  bool stop_engine() override { return engine::stop_core(*state().current_core_manager()); }
  [[nodiscard]] Result<> start_engine_and_wait() override {
    // The wait begins only once ensure_core has succeeded. A failure to start is cut down to its
    // message here, while the wait's own result is passed on as it comes.
    if (auto started = engine::ensure_core(w.engine_host()); !started) return fail(std::move(started.error().message));
    return engine::wait_core_started(w.engine_host());
  }
  bool signal_core_graceful_restart() override {
    return engine::signal_core_graceful_restart(*state().current_core_manager(), w.clock_);
  }
  [[nodiscard]] Result<> switch_tun(bool enable) override { return tun::switch_tun(*w.tun_, enable); }
  void report_tun_switch_result(const std::string& source, const std::string& code, const Result<>& result) override {
    tun::report_tun_switch_result(*w.tun_, source, code, result);
  }
  void decision_log(const std::string& line) override { append_core_decision_log(state().data_dir / "runtime", line); }
  Wiring& w;
};

}  // namespace velmoran::app
