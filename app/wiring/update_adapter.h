#pragma once
// The updater's questions and actions: its switches, the engine's handoff and the exit or restart it asks for.
#include <cstdint>
#include <limits>

#include "app/wiring/support.h"

namespace velmoran::app {

// The exit code with which the event loop ends when an installed update is to start as a new
// process (the largest signed 32-bit number); the entry then starts the executable it names.
inline constexpr std::int32_t kRestartExitCode = std::numeric_limits<std::int32_t>::max();

struct Wiring::UpdateAdapter final : settings::UpdateHost {
  explicit UpdateAdapter(Wiring& w) : w(w) {}
  state::Events& events() override { return w.events(); }
  std::optional<std::uint16_t> engine_proxy_port() override {
    AppState* state = w.attached_state();
    if (!state || engine_state_of(*state) != engine::CoreStatus::State::Running) return std::nullopt;
    return state->store->snapshot()->schema.engine.mixed_port;
  }
  std::optional<std::pair<bool, bool>> update_switches() override {
    AppState* state = w.attached_state();
    if (!state) return std::nullopt;
    const auto doc = state->store->snapshot();
    return std::pair{doc->schema.update.auto_check, doc->schema.update.auto_download};
  }
  [[nodiscard]] Result<std::filesystem::path> executable_path() override {
    auto p = platform::current_executable();
    // The system's words.
    if (!p) return fail(core::Message::verbatim(core::os_error_text(p.error().value())));
    return *p;
  }
  std::filesystem::path data_dir() override {
    AppState* state = w.attached_state();
    return state ? state->data_dir : std::filesystem::path();
  }
  [[nodiscard]] Result<> check_handoff() override {
    AppState* state = w.attached_state();
    if (!state) return fail(ipc::not_registered("state", "update_install"));
    auto config_change = state->changes->lock();
    if (auto refusal = engine::core_handoff_refusal(*state->current_core_manager())) return fail(std::move(*refusal));
    return {};
  }
  [[nodiscard]] Result<> request_exit_for_update() override {
    lifecycle::ExitFlow* flow = w.exit_flow();
    if (!flow) return fail(ipc::not_registered("state", "update_install"));
    return flow->exit_for_update();
  }
  void request_restart() override {
    if (auto exe = executable_path()) {
      std::lock_guard lock(w.restart_mu_);
      w.restart_exe_ = *exe;
    }
    w.shell_.request_exit(kRestartExitCode);
  }
  Wiring& w;
};

}  // namespace velmoran::app
