/*
 * Answers the diagnosis by reading the live application state afresh on each call and keeping
 * nothing between calls. Two answers may therefore belong to different configurations; the
 * revision and the changing flag let the caller notice that. Most questions go through `state()`,
 * so they may be asked only once the state is attached.
 */
#pragma once
// The diagnosis' questions, answered from the application state.
#include "app/ipc/events.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::DiagnoseAdapter final : diagnose::DiagnoseHost {
  explicit DiagnoseAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  EngineSettings engine_settings() override {
    // `doc` holds the snapshot for as long as the reference into it is used.
    const auto doc = state().store->snapshot();
    const auto& engine = doc->schema.engine;
    return {engine.engine == core::EngineKind::Singbox, engine.mixed_port, engine.tun_enable};
  }
  engine::CoreStatus engine_status() override { return engine_status_of(state()); }
  std::optional<bridge::ControllerEndpoint> controller_endpoint() override { return controller_endpoint_of(state()); }
  [[nodiscard]] Result<std::string> render_active() override {
    // Rendered on a copy of the snapshot: override scripts may run for seconds.
    auto rendered = w.renderer().render(core::clone_store_schema(state().store->snapshot()->schema), true);
    // Only success matters here: the caller gets the profile's id or the render's error as a
    // message, and the rendered configuration is dropped.
    if (!rendered) return fail(core::render::render_error_message(rendered.error()));
    return rendered->profile_id;
  }
  sysproxy::SysproxyController& sysproxy() override { return *state().sysproxy; }
  std::string tun_capture_state(bool tun_enable) override {
    // Asks the takeover side instead of working it out again, so both report the same capture
    // state.
    return w.takeover_mediator().tun_capture_state(tun_enable);
  }
  void emit_progress(const std::string& payload_json) override {
    w.events().emit(ipc::events::kDiagnosisProgress, payload_json);
  }
  std::uint64_t config_revision() override { return state().changes->revision(); }
  bool config_changing() override { return state().changes->changing(); }
  DnsContext dns_context() override {
    const auto doc = state().store->snapshot();
    const auto& schema = doc->schema;
    return {schema.engine.engine == core::EngineKind::Singbox, schema.dns.mode == core::DnsMode::Custom,
            schema.active_profile};
  }
  std::optional<std::uint32_t> engine_pid() override { return engine_pid_of(state()); }
  platform::Clock& clock() override { return w.clock_; }
  Wiring& w;
};

}  // namespace velmoran::app
