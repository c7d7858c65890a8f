#pragma once
// The profiles subsystem's questions: the engine's stop and start and the system proxy's restore
// around the removal of the last profile, the rule-set refresh and the dialog.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ProfilesAdapter final : profiles::Mediator {
  explicit ProfilesAdapter(Wiring& w) : w(w) {}
  engine::CoreStatus engine_status() override {
    return engine::core_manager_status(engine::current_manager(w.engine_host()));
  }
  // The caller holds the transaction lock.
  bool stop_core() override { return engine::stop_core(*engine::current_manager(w.engine_host())); }
  [[nodiscard]] Result<void> start_core() override {
    if (auto started = engine::start_core_unless_preparing_to_exit(w.engine_host()); !started)
      return fail(std::move(started.error().message));
    return engine::wait_core_started(w.engine_host());
  }
  std::optional<std::uint16_t> recorded_sysproxy_port() override { return w.state().sysproxy->enabled_port(); }
  [[nodiscard]] Result<void> restore_network_proxy() override {
    auto restored = tun::tun_cleanup_report(*w.tun_);
    sysproxy::emit_sysproxy_status(w.shell_, w.state().sysproxy->status());
    if (!restored) return fail(std::move(restored.error()));
    return {};
  }
  [[nodiscard]] std::expected<void, profiles::RuleSetRefreshFailure> refresh_rule_set(const std::string& id) override {
    return routing::scheduled_rule_set_refresh(*w.routing_, id);
  }
  std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                 const std::string& cancel) override {
    return w.shell_.ask(title, message, confirm, cancel);
  }
  Wiring& w;
};

}  // namespace velmoran::app
