#pragma once
// Tests: the engine side of a configuration change, scripted. Each operation is recorded in
// `calls` and answers what the test set; by default everything succeeds and the outbound is untested.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state/config_change.h"
#include "core/render/render.h"

namespace velmoran::app::state::testing {

class ScriptedChangeEngine : public ConfigChangeObserver {
 public:
  EngineRun state = EngineRun::Stopped;
  bool endpoint = true;
  std::optional<std::string> previous = std::string("mixed-port: 7897");
  SystemProxyState sysproxy;
  std::vector<std::string> log;
  std::vector<std::string> calls;
  std::vector<ConfigChangeReport> reports;
  // Answers in order; when a queue is empty the answer is success (Untested for the outbound).
  std::deque<OutboundResult> outbound;
  std::optional<std::string> render_error;
  std::vector<std::string> overrides_run;  // a successful render records these as run, as the real render does
  std::deque<std::optional<std::string>> reload_errors, restart_errors, reconcile_errors;
  bool restart_stops = true;  // whether the old engine's exit is verified on a restart
  bool stop_verified = true;
  std::optional<std::string> cleanup_error;
  // Runs inside after_change: the flags a test wants to see still set.
  std::function<void()> on_after_change;
  // Runs while the change renders, outside every lock: another command's work in the meantime.
  std::function<void()> on_render;
  // Runs at every outbound check, the first of which comes after the working copy is prepared and
  // before the commit: what other writers do meanwhile.
  std::function<void()> on_outbound_check;

  void bump_takeover_revision() override {}
  EngineRun engine_state() override { return state; }
  bool controller_endpoint() override { return endpoint; }
  std::optional<std::string> previous_config() override { return previous; }
  void decision_log(const std::string& line) override { log.push_back(line); }
  std::unique_lock<std::recursive_mutex> lock_routing_mode() override { return std::unique_lock(mode); }
  void after_change(const ConfigChangeReport& report) override {
    reports.push_back(report);
    if (on_after_change) on_after_change();
  }
  SystemProxyState system_proxy() override { return sysproxy; }
  OutboundResult outbound_check(bool wanted) override {
    calls.push_back(wanted ? "outbound" : "outbound off");
    if (on_outbound_check) on_outbound_check();
    if (!wanted || outbound.empty()) return OutboundResult::Untested;
    auto r = outbound.front();
    outbound.pop_front();
    return r;
  }
  [[nodiscard]] Result<std::string> render_for_change(core::StoreSchema& after, bool overrides,
                                                      std::vector<std::string>& noted) override {
    calls.push_back(overrides ? "render" : "render without overrides");
    if (on_render) on_render();
    if (render_error) return fail(core::Message::verbatim(*render_error));
    core::render::RenderedConfig rendered;
    rendered.overrides_run = overrides_run;
    noted = core::render::record_override_outcome(after.overrides, rendered);
    return "rendered " + std::to_string(after.engine.mixed_port);
  }
  [[nodiscard]] Result<void> hot_reload(const std::string& config) override {
    calls.push_back("reload " + config);
    return next(reload_errors);
  }
  [[nodiscard]] Result<void> restart_for_switch(const core::StoreSchema* after, RestartFlags& flags) override {
    calls.push_back(after ? "restart new" : "restart stored");
    flags.attempted = true;
    if (!restart_stops) return fail(core::Message::verbatim("Previous core did not exit; switch aborted"));
    flags.previous_stopped = true;
    return next(restart_errors);
  }
  [[nodiscard]] Result<void> reconcile_system_proxy(std::uint16_t port, bool on, bool tun) override {
    calls.push_back("sysproxy " + std::string(on ? "on " : "off ") + std::to_string(port) + (tun ? " tun" : ""));
    return next(reconcile_errors);
  }
  bool stop_engine() override {
    calls.push_back("stop");
    return stop_verified;
  }
  std::optional<core::Message> tun_cleanup_report() override {
    calls.push_back("tun cleanup");
    if (!cleanup_error) return std::nullopt;
    return core::Message::verbatim(*cleanup_error);
  }

 private:
  [[nodiscard]] static Result<void> next(std::deque<std::optional<std::string>>& q) {
    if (q.empty()) return {};
    auto e = q.front();
    q.pop_front();
    if (e) return fail(core::Message::verbatim(*e));
    return {};
  }
  std::recursive_mutex mode;
};

}  // namespace velmoran::app::state::testing
