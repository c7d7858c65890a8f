#pragma once
// The rest of the application around a configuration change (the engine's transaction).
#include "app/ipc/events.h"
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ChangesAdapter final : engine::EngineChangeSide {
  // `host` is the engine adapter below, bound before it is built and used only after.
  ChangesAdapter(Wiring& w, engine::EngineHost& host) : engine::EngineChangeSide(host), w(w) {}
  AppState& s() { return w.state(); }
  void bump_takeover_revision() override { sysproxy::bump_takeover_revision(); }
  void decision_log(const std::string& line) override {
    // The runtime directory is the supervisor's; before it has made it, the log makes it private.
    const auto runtime = s().data_dir / "runtime";
    (void)::mkdir(runtime.c_str(), 0700);
    append_core_decision_log(runtime, line);
  }
  void after_change(const state::ConfigChangeReport& report) override {
    sysproxy::emit_sysproxy_status(w.shell_, s().sysproxy->status());
    w.events().emit(ipc::events::kCoreStatus, engine_status_of(s()).to_json());
    if (w.link_) w.link_->streams().follow_engine();
    using State = state::EngineRun;
    // What a running engine runs may have changed: the node section is emptied and reloaded.
    const bool engine_was_up = report.engine_before == State::Starting || report.engine_before == State::Running;
    if (w.tray_ && report.success && engine_was_up)
      w.tray_->configuration_changed();
    else
      w.events().refresh_status_menu();
    // Once the change's copies of the document and its render are gone (and the status menu's
    // reload with them), what they freed goes back to the system: from a thread of its own, under
    // no lock a command waits for.
    w.heap_release_.request();
  }
  state::SystemProxyState system_proxy() override {
    auto port = s().sysproxy->enabled_port();
    return {port.has_value(), port.value_or(0)};
  }
  [[nodiscard]] Result<void> reconcile_system_proxy(std::uint16_t port, bool wanted_on, bool tun_on) override {
    return sysproxy::reconcile_system_proxy(*s().sysproxy, port, wanted_on, tun_on);
  }
  std::optional<core::Message> tun_cleanup_report() override {
    if (auto r = tun::tun_cleanup_report(*w.tun_); !r) return std::move(r.error());
    return std::nullopt;
  }
  Wiring& w;
};

}  // namespace velmoran::app
