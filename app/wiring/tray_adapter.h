/*
 * Serves the status menu in four roles through one object: what it reads, what it asks of the
 * engine, its window and exit, and its actions. Opening data is collected by menu_inputs from a
 * store snapshot, then corrected with what the engine reports. Most actions go to the subsystem
 * that owns the work. Proxy and profile switches return an error while their subsystem is absent,
 * whereas the TUN switch does nothing.
 */
#pragma once
// The status menu's reads, its requests to the engine, its window and exit and the work of its
// switches (the stored document, the configuration-change lock and the notices it takes from the
// state services; the switches' flows and notices are the menu's own).
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::TrayAdapter final : tray::StatusMenuReads,
                                   tray::StatusMenuEngine,
                                   tray::StatusMenuWindow,
                                   tray::StatusMenuActions {
  explicit TrayAdapter(Wiring& w) : w(w) {}
  AppState& state() { return w.state(); }
  // The link must exist before any method that goes through here is called: groups, node probes,
  // the identity check and the speed feed.
  link::ControllerLink& controller() { return *w.link_; }

  tray::MenuInputs menu_inputs() override {
    tray::MenuInputs in;
    {
      // The block ends the snapshot's life once its fields are copied out, before the engine and
      // the update state are asked.
      const auto doc = state().store->snapshot();
      const auto& schema = doc->schema;
      in.lang = schema.ui.lang;
      in.tun_enable = schema.engine.tun_enable;
      for (const auto& p : schema.profiles) in.profiles.push_back({p.id, p.name});
      in.active_profile = schema.active_profile;
    }
    in.sysproxy_port = state().sysproxy->enabled_port();
    // While an engine runs the menu shows what it runs, not what the store would start.
    if (auto running = engine::shown_running_config(w.engine_host())) {
      // Overrides the stored values set above. With TUN off and profile A stored, but an engine
      // running TUN on with profile B, the menu shows on and B; if the engine reports no profile,
      // A stays.
      in.tun_enable = running->tun;
      if (running->profile_id) in.active_profile = running->profile_id;
    }
    // Comes after the override on purpose, since it tests the TUN value the menu will show. With
    // TUN off the engine is not asked and the field keeps its default.
    if (in.tun_enable) in.engine_running = engine_running();
    in.mode = engine::shown_routing_mode(w.engine_host());
    if (auto update = settings::read_update_state()) in.update_version = update->version;
    return in;
  }
  bool engine_running() override { return engine_state_of(state()) == engine::CoreStatus::State::Running; }
  tray::EngineIdentity engine_identity() override {
    auto pid = engine_pid_of(state());
    // The first field marks the process number as known; without one the default identity is
    // returned, which same_core_still_running answers with false.
    return pid ? tray::EngineIdentity{true, *pid} : tray::EngineIdentity{};
  }
  bool same_core_still_running(const tray::EngineIdentity& expected) override {
    // An unknown identity never matches, whatever engine is running now, and the controller is not
    // asked.
    if (!expected.known) return false;
    return controller().delays().same_core_still_running(expected.pid);
  }
  bool controller_available() override { return controller().endpoint().has_value(); }
  [[nodiscard]] Result<bridge::ProxyGroups> load_groups() override {
    return controller().selection().load_ordered_proxy_groups();
  }
  bridge::NodeDelayOutcome probe_node(const std::string& node, const std::string& url,
                                      std::chrono::milliseconds limit) override {
    auto endpoint = controller().endpoint();
    // With no endpoint no request is made, and the outcome is classed as a controller failure
    // rather than as a slow or dead node.
    if (!endpoint) return {bridge::DelayClass::controller, 0, {}};
    return bridge::node_delay_request(*endpoint, node, url, limit);
  }
  void resolve_notices(std::string_view source) override { w.notices().resolve_by_source(source); }

  // Reads the status, while menu_inputs and the link adapter go by the recorded port.
  bool system_proxy_enabled() override { return state().sysproxy->status().enabled; }
  std::string engine_status_text() override { return engine_status_of(state()).debug_text(); }
  bool probe_direct(const std::string& url) override { return engine::answers_directly(url, w.clock_); }

  void present_main_window(std::optional<std::string> page) override {
    w.main_window().present_main_window(std::move(page));
  }
  void quit() override {
    // The lightweight mark goes; the exit flow holds the request and performs the full exit.
    state().phase.set_stay_alive_once(false);
    w.shell_.request_exit(0);
  }
  void enter_lightweight_mode() override { tray::enter_lightweight_mode(w.shell_, w.lightweight_host()); }
  void quit_lightly() override {
    lifecycle::ExitFlow* flow = w.exit_flow();
    if (!flow) return;
    try {
      // The flow runs on a background thread, so the menu's call returns at once. The thread holds
      // a plain pointer, so the flow must outlive it. A thread that cannot start is only logged,
      // as this method has no result to return.
      platform::background_threads().spawn([flow](std::stop_token) { flow->quit_lightly(); });
    } catch (const std::system_error& e) {
      platform::log::error("light quit: could not start: {}", e.what());
    }
  }
  [[nodiscard]] Result<> set_mode(const std::string& mode) override {
    // One mode switch at a time, shared with the mode command: the engine's mode and the recorded
    // one change together.
    return engine::set_core_mode(w.engine_host(), mode);
  }
  [[nodiscard]] Result<> toggle_system_proxy() override {
    // Checked first because the takeover context is dereferenced in the next step.
    if (!w.takeover_) return fail(tray::texts::state_not_ready());
    return sysproxy::toggle_system_proxy(*w.takeover_);
  }
  void emit_system_proxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
  void publish_system_proxy_result(const std::string& source, const Result<>& result) override {
    sysproxy::core_missing_notice(w.notices(), source, result);
  }
  void log_decision(const std::string& line) override { w.change_side().decision_log(line); }
  void set_tun(bool on) override {
    // The command's result is dropped here, so the caller learns nothing of a failure from this
    // call.
    if (w.tun_) (void)tun::set_tun_command(*w.tun_, on);
  }
  std::optional<std::string> copy_terminal_proxy_command() override {
    // The command is built from the stored port, not from the one a running engine reports.
    const std::uint16_t port = state().store->snapshot()->schema.engine.mixed_port;
    return tray::copy_to_clipboard(w.shell_, w.clock_, sysproxy::terminal_proxy_command(port));
  }
  [[nodiscard]] Result<> select_node(const std::string& group, const std::string& node) override {
    return controller().selection().select_tray_node(group, node);
  }
  [[nodiscard]] Result<> switch_profile(const std::string& id) override {
    if (!w.profiles_) return fail(tray::texts::state_not_ready());
    return profiles::switch_active_profile(*w.profiles_, id);
  }
  void restart_speed_feed() override { controller().streams().start_tray_traffic_stream(); }
  Wiring& w;
};

}  // namespace velmoran::app
