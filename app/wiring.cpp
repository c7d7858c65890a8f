#include "app/wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/config/app_config.h"
#include "app/data/decision_log.h"
#include "app/diagnostics/diagnose/diagnose.h"
#include "app/engine/admin.h"
#include "app/engine/control.h"
#include "app/engine/ensure.h"
#include "app/engine/http.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/engine/link/link.h"
#include "app/engine/mode.h"
#include "app/engine/manager.h"
#include "app/engine/stop.h"
#include "app/engine/switch.h"
#include "core/runtime/runtime_settings.h"
#include "app/engine/tun_health.h"
#include "app/monitor/traffic.h"
#include "app/engine/adoption.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/network/sysproxy/exit_restore.h"
#include "app/platform/process/process.h"
#include "app/settings/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/commands.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/tun/commands.h"
#include "app/network/tun/status.h"

#include <nlohmann/json.hpp>
#include "app/notifications/center_thread.h"
#include "app/notifications/commands.h"
#include "app/platform/log/log.h"
#include "app/script_worker/runner.h"
#include "app/platform/tasks/thread_group.h"
#include "app/profiles/auto_update.h"
#include "app/profiles/commands.h"
#include "app/profiles/scheduler.h"
#include "app/workflow/commands.h"
#include "core/render/render.h"
#include "app/settings/texts.h"
#include "app/settings/update.h"
#include "app/tray/lightweight.h"
#include "app/tray/status_menu.h"
#include "app/tray/texts.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/bridge/proxies.h"
#include "app/platform/tools/tool_paths.h"
#include "app/profiles/removal.h"
#include "core/notices/publish.h"

namespace velmoran::app {

// The mediators of the subsystems: each answers its subsystem's questions from the application
// state (once it exists) and the shell.
class Wiring::Adapters {
 public:
  explicit Adapters(Wiring& w)
      : window(w),
        notices(w),
        lightweight(w),
        run_events(w),
        exit(w),
        recovery(w),
        update(w),
        activity(w),
        changes(w, engine),
        renderer(w),
        engine(w),
        profiles(w),
        overrides(w),
        takeover(w),
        tun(w),
        settings(w),
        routing(w),
        link(w),
        guard(w),
        diagnose(w),
        workflow(w),
        tray(w),
        monitor(w) {}

  struct Window final : window::MainWindow::Mediator {
    explicit Window(Wiring& w) : w(w) {}
    std::string stored_theme() override {
      AppState* state = w.state_.load();
      if (!state) return "system";
      return state->store->snapshot()->schema.ui.theme;
    }
    void main_window_presented() override {
      AppState* state = w.state_.load();
      if (!state) return;
      state->phase.set_stay_alive_once(false);
      engine::clear_handoff_if_child(*state->current_core_manager());
    }
    Wiring& w;
  } window;

  struct Notices final : notifications::Mediator {
    explicit Notices(Wiring& w) : w(w) {}
    std::string ui_language() override {
      AppState* state = w.state_.load();
      if (!state) return {};
      return state->store->snapshot()->schema.ui.lang;
    }
    bool lightweight_close() override {
      AppState* state = w.state_.load();
      if (!state) return false;
      return state->store->snapshot()->schema.ui.lightweight_close;
    }
    void enter_lightweight_mode() override {
      if (w.state_.load()) tray::enter_lightweight_mode(w.shell_, w.adapters_->lightweight);
    }
    void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
    std::expected<void, std::string> retry_update_download() override {
      try {
        platform::background_threads().spawn([](std::stop_token) { (void)settings::download_pending_update(); });
      } catch (const std::system_error& e) {
        return std::unexpected(localized(settings::texts::download_start_failed(e.what())));
      }
      return {};
    }
    std::expected<void, std::string> retry_system_proxy(const std::string& notice_id) override {
      AppState* state = w.state_.load();
      if (!state) return std::unexpected(ipc::not_registered_text("state", "notification_action"));
      sysproxy::RecoveryContext ctx{*state->sysproxy, w.notices_->center, w.shell_, w.adapters_->recovery};
      return sysproxy::retry_system_proxy_recovery(ctx, notice_id);
    }
    Wiring& w;
  } notices;

  struct Lightweight final : tray::LightweightHost {
    explicit Lightweight(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    bool preparing_to_exit() override { return state().phase.preparing_to_exit(); }
    std::expected<std::optional<std::uint32_t>, std::string> check_core_handoff() override {
      return engine::check_core_handoff(*state().current_core_manager());
    }
    void set_lightweight_flag(bool on) override { state().phase.set_stay_alive_once(on); }
    void stop_window_streams() override {
      for (const char* topic : {"traffic", "connections", "logs"})
        bridge::stream_hub_remove(state().link->streams, topic);
    }
    Wiring& w;
  } lightweight;

  struct RunEvents final : lifecycle::RunEventMediator {
    explicit RunEvents(Wiring& w) : w(w) {}
    std::optional<state::ExitPhase> exit_phase() override {
      AppState* state = w.state_.load();
      if (!state) return std::nullopt;
      return state->phase.exit_phase();
    }
    bool take_stay_alive_once() override {
      AppState* state = w.state_.load();
      return state && state->phase.take_stay_alive_once();
    }
    void start_exit_preparation(std::optional<std::int32_t> code) override {
      if (auto* flow = w.exit_flow()) flow->start_exit_preparation(code);
    }
    void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
    void release_instance_lock() override {
      AppState* state = w.state_.load();
      if (!state) return;
      std::lock_guard lock(state->instance_lock_mu);
      state->instance_lock.reset();
    }
    Wiring& w;
  } run_events;

  struct Exit final : lifecycle::ExitFlow::Mediator {
    explicit Exit(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
    bool tun_enabled() override { return state().store->snapshot()->schema.engine.tun_enable; }
    void restore_proxies_for_exit(bool tun_enable) override {
      sysproxy::restore_proxies_for_exit(*state().sysproxy, tun_enable);
    }
    void clear_sysproxy_exiting() override { state().sysproxy->exiting.store(false); }
    bool stop_engine_for_exit() override { return engine::stop_core_for_exit(state().current_core_manager()); }
    void stop_controller_streams() override {
      auto& registry = state().link->streams.registry;
      std::lock_guard lock(registry.mu);
      for (auto& [name, handle] : registry.handles)
        if (handle) handle->stop();
    }
    std::expected<std::optional<std::uint32_t>, std::string> check_core_handoff() override {
      return engine::check_core_handoff(*state().current_core_manager());
    }
    bool ui_language_is_english() override { return state().store->snapshot()->schema.ui.lang == "en"; }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    void refresh_tray_menu() override { w.refresh_tray(); }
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
    std::expected<void, std::string> register_guard_agent(const std::string& session_id) override {
      return lifecycle::register_guard_agent(state().data_dir, session_id);
    }
    Wiring& w;
  } exit;

  struct Recovery final : sysproxy::RecoveryMediator {
    explicit Recovery(Wiring& w) : w(w) {}
    bool preparing_to_exit() override { return w.state_.load()->phase.preparing_to_exit(); }
    bool tun_enabled() override {
      AppState* state = w.state_.load();
      return state->store->snapshot()->schema.engine.tun_enable;
    }
    engine::CoreStatus::State engine_state() override { return engine_state_of(*w.state_.load()); }
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } recovery;

  // What the adapters read of the engine, from the current supervisor.
  static engine::CoreStatus engine_status_of(AppState& state) {
    return engine::core_manager_status(state.current_core_manager());
  }
  static engine::CoreStatus::State engine_state_of(AppState& state) { return engine_status_of(state).state; }
  static std::optional<bridge::ControllerEndpoint> controller_endpoint_of(AppState& state) {
    return engine::controller_endpoint_snapshot(state.current_core_manager());
  }
  static std::optional<std::uint32_t> engine_pid_of(AppState& state) {
    return engine::core_run_state(state.current_core_manager());
  }

  struct Update final : settings::UpdateHost {
    explicit Update(Wiring& w) : w(w) {}
    void emit(const std::string& event, const std::string& payload) override { (void)w.shell_.emit(event, payload); }
    void publish(core::notices::Notice notice) override { w.notices().publish(std::move(notice)); }
    void refresh_status_menu() override { w.refresh_tray(); }
    std::optional<std::uint16_t> engine_proxy_port() override {
      AppState* state = w.state_.load();
      if (!state || engine_state_of(*state) != engine::CoreStatus::State::Running) return std::nullopt;
      return state->store->snapshot()->schema.engine.mixed_port;
    }
    std::optional<std::pair<bool, bool>> update_switches() override {
      AppState* state = w.state_.load();
      if (!state) return std::nullopt;
      const auto doc = state->store->snapshot();
      return std::pair{doc->schema.update.auto_check, doc->schema.update.auto_download};
    }
    std::expected<std::filesystem::path, std::string> executable_path() override {
      auto p = platform::current_executable();
      if (!p) return std::unexpected(fmt::format("{} (os error {})", p.error().message(), p.error().value()));
      return *p;
    }
    std::filesystem::path data_dir() override {
      AppState* state = w.state_.load();
      return state ? state->data_dir : std::filesystem::path();
    }
    std::expected<void, std::string> check_handoff() override {
      AppState* state = w.state_.load();
      if (!state) return std::unexpected(ipc::not_registered_text("state", "update_install"));
      auto config_change = state->changes->lock();
      if (auto refusal = engine::core_handoff_refusal(*state->current_core_manager()))
        return std::unexpected(std::move(*refusal));
      return {};
    }
    std::expected<void, std::string> request_exit_for_update() override {
      AppState* state = w.state_.load();
      lifecycle::ExitFlow* flow = w.exit_flow();
      if (!state || !flow) return std::unexpected(ipc::not_registered_text("state", "update_install"));
      if (!state->phase.begin_exit())
        return std::unexpected(localized(settings::texts::already_exiting()));
      std::expected<std::optional<std::uint32_t>, std::string> handoff;
      {
        auto config_change = state->changes->lock();
        handoff = engine::check_core_handoff(*state->current_core_manager());
      }
      if (!handoff) {
        state->phase.cancel_exit();
        return std::unexpected(std::move(handoff.error()));
      }
      // The engine is handed to the new process; the exit work then leaves it and the proxy alone.
      state->phase.set_exit_for_update(handoff->has_value());
      if (auto r = flow->exit_stop_core(true); !r) {
        state->phase.cancel_exit();
        return r;
      }
      return {};
    }
    void request_restart() override {
      if (auto exe = executable_path()) {
        std::lock_guard lock(w.restart_mu_);
        w.restart_exe_ = *exe;
      }
      w.shell_.request_exit(2147483647);
    }
    Wiring& w;
  } update;

  struct Activity final : settings::ActivityHost {
    explicit Activity(Wiring& w) : w(w) {}
    bool exiting() override {
      AppState* state = w.state_.load();
      return state && state->phase.preparing_to_exit();
    }
    std::optional<std::uint16_t> engine_route_port() override {
      AppState* state = w.state_.load();
      if (!state || engine_state_of(*state) != engine::CoreStatus::State::Running) return std::nullopt;
      const auto doc = state->store->snapshot();
      const std::uint16_t mixed = doc->schema.engine.mixed_port;
      const bool tun = doc->schema.engine.tun_enable;
      if (tun) return mixed;
      if (state->sysproxy->enabled_port() == mixed) return mixed;
      return std::nullopt;
    }
    Wiring& w;
  } activity;

  // The rest of the application around a configuration change (the engine's transaction).
  struct Changes final : engine::EngineChangeSide {
    // `host` is the engine adapter below, bound before it is built and used only after.
    Changes(Wiring& w, engine::EngineHost& host) : engine::EngineChangeSide(host), w(w) {}
    AppState& s() { return *w.state_.load(); }
    void bump_takeover_revision() override { sysproxy::bump_takeover_revision(); }
    void decision_log(const std::string& line) override {
      // The runtime directory is the supervisor's; before it has made it, the log makes it private.
      const auto runtime = s().data_dir / "runtime";
      (void)::mkdir(runtime.c_str(), 0700);
      append_core_decision_log(runtime, line);
    }
    void after_change(const state::ConfigChangeReport& report) override {
      sysproxy::emit_sysproxy_status(w.shell_, s().sysproxy->status());
      (void)w.shell_.emit("core://status", engine_status_of(s()).to_json());
      if (w.link_) {
        w.link_->start_tray_traffic_stream();
        w.link_->start_stats_connections_stream();
        w.link_->start_log_streams();
      }
      using State = state::EngineRun;
      // What a running engine runs may have changed: the node section is emptied and reloaded.
      const bool engine_was_up = report.engine_before == State::Starting || report.engine_before == State::Running;
      if (w.tray_ && report.success && engine_was_up)
        w.tray_->configuration_changed();
      else
        w.refresh_tray();
    }
    state::SystemProxyState system_proxy() override {
      auto port = s().sysproxy->enabled_port();
      return {port.has_value(), port.value_or(0)};
    }
    std::expected<void, std::string> reconcile_system_proxy(std::uint16_t port, bool wanted_on, bool tun_on) override {
      return sysproxy::reconcile_system_proxy(*s().sysproxy, port, wanted_on, tun_on);
    }
    std::optional<std::string> tun_cleanup_report() override {
      if (auto r = tun::tun_cleanup_report(*w.tun_); !r) return r.error();
      return std::nullopt;
    }
    Wiring& w;
  } changes;
  // The render the engine supervisor calls: the application's one render service.
  struct Renderer final : engine::ConfigRenderer {
    explicit Renderer(Wiring& w) : w(w) {}
    std::expected<core::render::RenderedConfig, core::render::RenderError> render(const core::StoreSchema& store,
                                                                                  bool apply_overrides) override {
      return w.renderer().render(store, apply_overrides);
    }
    Wiring& w;
  } renderer;

  // The engine supervisor's questions, answered from the application state.
  struct Engine final : engine::CoreCommandHost {
    explicit Engine(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    bool has_state() override { return w.state_.load() != nullptr; }
    std::filesystem::path data_dir() override { return state().data_dir; }
    engine::SupervisorCell& managers() override { return *state().core_manager; }
    state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
    bool exiting() override { return state().phase.preparing_to_exit(); }
    bool safe_mode() override { return state().phase.safe_mode(); }
    core::StoreSchema store_copy() override { return core::clone_store_schema(state().store->snapshot()->schema); }
    void edit_store(const std::function<void(core::StoreSchema&)>& edit) override {
      state().store->write(
          [&](state::StoreWriter& store) { store.replace([&](core::Store& doc) { edit(doc.schema); }); });
    }
    engine::StatusCallback status_callback() override { return w.core_status_callback(); }
    std::optional<std::uint16_t> system_proxy_port() override { return state().sysproxy->enabled_port(); }
    std::expected<void, std::string> suspend_system_proxy_for_tun() override {
      auto suspended = sysproxy::suspend_system_proxy_for_tun(*state().sysproxy);
      if (!suspended) return std::unexpected(std::move(suspended.error()));
      return {};
    }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    engine::ConfigRenderer& renderer() override { return w.adapters_->renderer; }
    engine::SupervisorEnv supervisor_env() override { return {&w.clock_, &platform::background_threads()}; }
    void refresh_status_menu() override { w.refresh_tray(); }
    std::expected<void, std::string> run_config_change(const state::ConfigChange& change) override {
      return state().changes->run(change);
    }
    state::OperationSlot& restart_slot() override { return state().engine_restart; }
    state::OperationSlot& download_slot() override { return download; }
    void publish(core::notices::Notice notice) override { w.notices().publish(std::move(notice)); }
    void emit(std::string_view event, const std::string& payload_json) override {
      (void)w.shell_.emit(std::string(event), payload_json);
    }
    Wiring& w;
    state::OperationSlot download;  // the engine download's alone
  } engine;

  struct Profiles final : profiles::Mediator {
    explicit Profiles(Wiring& w) : w(w) {}
    std::expected<void, core::Message> render_check(const core::StoreSchema& store,
                                                    std::optional<core::yaml::Value> active_reading) override {
      auto checked = w.renderer_.check(store, !safe_mode(), std::move(active_reading));
      if (!checked) return std::unexpected(core::render::render_error_message(checked.error()));
      return {};
    }
    std::expected<std::vector<core::groups::GroupDegradation>, core::Message> render_custom_groups(
        const core::StoreSchema& store, std::string_view profile_id, bool apply_overrides) override {
      return core::render::render_with_overrides_and_groups(store, profile_id, apply_overrides, w.renderer_.env());
    }
    bool safe_mode() override { return w.state_.load()->phase.safe_mode(); }
    void refresh_tray_menu() override { w.refresh_tray(); }
    void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
    engine::CoreStatus::State engine_state() override {
      return engine::core_manager_status(engine::current_manager(w.adapters_->engine)).state;
    }
    // The caller holds the transaction lock.
    bool stop_core() override { return engine::stop_core(*engine::current_manager(w.adapters_->engine)); }
    std::expected<void, std::string> start_core() override {
      if (auto started = engine::start_core_unless_exiting(w.adapters_->engine); !started)
        return std::unexpected(started.error().message);
      return engine::wait_core_started(w.adapters_->engine);
    }
    std::optional<std::uint16_t> recorded_sysproxy_port() override { return w.state_.load()->sysproxy->enabled_port(); }
    std::expected<void, std::string> tun_cleanup_report() override { return tun::tun_cleanup_report(*w.tun_); }
    void emit_sysproxy_status() override {
      sysproxy::emit_sysproxy_status(w.shell_, w.state_.load()->sysproxy->status());
    }
    void emit_core_status() override {
      (void)w.shell_.emit("core://status",
                          engine::core_manager_status(engine::current_manager(w.adapters_->engine)).to_json());
    }
    std::expected<void, profiles::RuleSetRefreshFailure> refresh_rule_set(const std::string& id) override {
      return commands::scheduled_rule_set_refresh(*w.routing_, id);
    }
    std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                   const std::string& cancel) override {
      return w.shell_.ask(title, message, confirm, cancel);
    }
    Wiring& w;
  } profiles;
  struct Overrides final : render::OverridesMediator {
    explicit Overrides(Wiring& w) : w(w) {}
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } overrides;
  struct Takeover final : sysproxy::TakeoverMediator {
    explicit Takeover(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
    bool preparing_to_exit() override { return state().phase.preparing_to_exit(); }
    EngineSettings engine_settings() override {
      const auto doc = state().store->snapshot();
      const auto& engine = doc->schema.engine;
      return {engine.mixed_port, engine.tun_enable};
    }
    engine::CoreStatus::State engine_state() override { return engine_state_of(state()); }
    std::string tun_capture_state(bool tun_enable) override {
      auto manager = state().current_core_manager();
      return tun::tun_capture_state(tun_enable, engine::core_manager_status(manager).state,
                                    engine::controller_endpoint_snapshot(manager), w.clock_);
    }
    std::vector<std::string> stored_bypass() override { return state().store->snapshot()->schema.engine.proxy_bypass; }
    std::expected<void, std::string> save_bypass(const std::vector<std::string>& entries) override {
      auto committed = state().store->commit([&](core::StoreSchema& doc) {
        doc.engine.proxy_bypass = entries;
        return std::expected<void, core::Message>{};
      });
      if (!committed) return std::unexpected(localized(committed.error()));
      return {};
    }
    std::expected<void, std::string> start_engine_and_wait() override {
      // The same start as the page's core_start: under the transaction lock, then until it runs.
      auto started = engine::core_start(w.adapters_->engine);
      if (!started) return std::unexpected(std::move(started.error().message));
      return {};
    }
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } takeover;

  // TUN switching and the listener settings: the store's engine settings and their saves.
  struct Tun final : tun::TunMediator {
    explicit Tun(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    EngineSettings engine_settings() override {
      const auto doc = state().store->snapshot();
      const auto& engine = doc->schema.engine;
      return {engine.tun_enable, engine.mixed_port, engine.engine == core::EngineKind::Singbox};
    }
    std::expected<void, std::string> save_tun_enable(bool enable) override {
      auto committed = state().store->commit([&](core::StoreSchema& doc) {
        doc.engine.tun_enable = enable;
        return std::expected<void, core::Message>{};
      });
      if (!committed) return std::unexpected(localized(committed.error()));
      return {};
    }
    std::expected<void, std::string> change_engine_settings(
        const std::function<void(core::EngineConfig&)>& change) override {
      return state().changes->run([&](core::StoreSchema& doc) -> std::expected<void, std::string> {
        change(doc.engine);
        return {};
      });
    }
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } tun;

  struct Settings final : commands::SettingsMediator {
    explicit Settings(Wiring& w) : w(w) {}
    void apply_main_window_theme(const std::string& theme) override { w.main_window().apply_theme(theme); }
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } settings;

  struct Routing final : commands::RoutingMediator {
    explicit Routing(Wiring& w) : w(w) {}
    void resolve_notices(std::string_view source) override { w.notices().resolve_by_source(source); }
    void emit(std::string_view event, const std::string& payload_json) override {
      (void)w.shell_.emit(std::string(event), payload_json);
    }
    void forget_update_status(std::string_view key) override { profiles::update_status_table().forget(key); }
    std::uint64_t unix_now_secs() override {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(w.clock_.wall().time_since_epoch()).count();
      return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    }
    Wiring& w;
  } routing;

  struct Link final : link::LinkMediator {
    explicit Link(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    std::shared_ptr<engine::CoreManager> core_manager() override { return state().current_core_manager(); }
    std::uint64_t config_revision() override { return state().changes->revision(); }
    bool config_change_active() override { return state().changes->changing(); }
    bool app_exiting() override { return state().phase.preparing_to_exit(); }
    state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
    state::ConfigChangeService::Lock try_lock_config_change() override { return state().changes->try_lock(); }
    std::unique_lock<std::mutex> lock_proxy_selection() override { return state().changes->lock_proxy_selection(); }
    bool engine_is_singbox() override {
      return state().store->snapshot()->schema.engine.engine == core::EngineKind::Singbox;
    }
    bool logs_save_enabled() override { return state().store->snapshot()->schema.logs.save_enabled; }
    std::uint16_t mixed_port() override { return state().store->snapshot()->schema.engine.mixed_port; }
    bool tun_enabled() override { return state().store->snapshot()->schema.engine.tun_enable; }
    void read_active_profile(const std::function<void(std::string_view, std::string_view)>& read) override {
      const auto doc = state().store->snapshot();
      const auto& schema = doc->schema;
      if (!schema.active_profile) return;
      for (const auto& p : schema.profiles)
        if (p.id == *schema.active_profile) return read(p.id, p.content);
    }
    bool begin_safe_mode() override { return state().phase.begin_safe_mode(); }
    void end_safe_mode() override { state().phase.set_safe_mode(false); }
    std::expected<void, std::string> disable_overrides_and_save() override {
      auto committed = state().store->commit([](core::StoreSchema& doc) {
        for (auto& o : doc.overrides) o.enabled = false;
        return std::expected<void, core::Message>{};
      });
      if (!committed) return std::unexpected(localized(committed.error()));
      return {};
    }
    std::expected<void, std::string> start_core_unless_exiting() override {
      auto r = engine::start_core_unless_exiting(w.adapters_->engine);
      if (!r) return std::unexpected(fmt::format("{} ({})", r.error().message, r.error().kind));
      return {};
    }
    bool set_admin_prompt_allowed(bool allowed) override {
      // Per thread; the supervisor reads it before it asks for administrator authorization.
      return engine::set_admin_prompt_allowed(allowed);
    }
    bool system_proxy_enabled() override { return state().sysproxy->enabled_port().has_value(); }
    std::expected<void, std::string> restore_system_proxy() override {
      return sysproxy::restore_system_proxy_locked(*state().sysproxy);
    }
    std::expected<void, std::string> enable_system_proxy(std::uint16_t port, bool with_takeover) override {
      auto& sp = *state().sysproxy;
      return with_takeover ? sysproxy::enable_system_proxy_with_takeover(sp, port)
                           : sysproxy::enable_system_proxy(sp, port);
    }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    void refresh_tray_menu() override { w.refresh_tray(); }
    void spawn_proxy_groups_refresh(bool forced) override {
      if (auto* t = w.status_menu()) t->spawn_proxy_groups_refresh(forced);
    }
    void show_tray_speed(const std::string& title) override {
      if (auto* t = w.status_menu()) t->show_speed(title);
    }
    core::traffic_stats::TrafficStatsStore* traffic_stats() override {
      auto* stats = state().traffic_stats.get();
      return stats ? stats->store.get() : nullptr;
    }
    std::filesystem::path data_dir() override { return state().data_dir; }
    Wiring& w;
  } link;

  // The network guard's questions, answered from the application state.
  struct Guard final : guard::GuardHost {
    explicit Guard(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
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
      (void)w.shell_.emit(event, json_payload);
    }
    notifications::Publisher notices() override { return w.notices(); }
    state::OperationSlot::Token try_hold_engine_restart() override { return state().engine_restart.try_acquire(); }
    state::ConfigChangeService::Lock try_lock_config_change() override { return state().changes->try_lock(); }
    bool stop_engine() override { return engine::stop_core(*state().current_core_manager()); }
    std::expected<void, std::string> start_engine_and_wait() override {
      if (auto started = engine::ensure_core(w.adapters_->engine); !started)
        return std::unexpected(std::move(started.error().message));
      return engine::wait_core_started(w.adapters_->engine);
    }
    state::ConfigChangeService::Lock lock_config_change() override { return state().changes->lock(); }
    void decision_log(const std::string& line) override {
      append_core_decision_log(state().data_dir / "runtime", line);
    }
    std::expected<void, std::string> switch_tun(bool enable) override { return tun::switch_tun(*w.tun_, enable); }
    void set_config_changing(bool changing) override { state().changes->set_changing(changing); }
    void count_config_revision() override { state().changes->count_revision(); }
    void report_tun_switch_result(const std::string& source, const std::string& code,
                                  const std::expected<void, std::string>& result) override {
      tun::report_tun_switch_result(*w.tun_, source, code, result);
    }
    std::filesystem::path engine_executable() override {
      return engine::engine_binary_path(state().current_core_manager());
    }
    bool signal_core_graceful_restart() override {
      return engine::signal_core_graceful_restart(*state().current_core_manager(), w.clock_);
    }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    void refresh_status_menu() override { w.refresh_tray(); }
    Wiring& w;
  } guard;

  // The diagnosis' questions, answered from the application state.
  struct Diagnose final : diagnose::DiagnoseHost {
    explicit Diagnose(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    EngineSettings engine_settings() override {
      const auto doc = state().store->snapshot();
      const auto& engine = doc->schema.engine;
      return {engine.engine == core::EngineKind::Singbox, engine.mixed_port, engine.tun_enable};
    }
    engine::CoreStatus engine_status() override { return engine_status_of(state()); }
    std::optional<bridge::ControllerEndpoint> controller_endpoint() override { return controller_endpoint_of(state()); }
    std::expected<std::string, std::string> render_active() override {
      // Rendered on a copy of the snapshot: override scripts may run for seconds.
      auto rendered = w.renderer().render(core::clone_store_schema(state().store->snapshot()->schema), true);
      if (!rendered) return std::unexpected(localized(core::render::render_error_message(rendered.error())));
      return rendered->profile_id;
    }
    sysproxy::SysproxyController& sysproxy() override { return *state().sysproxy; }
    std::string tun_capture_state(bool tun_enable) override {
      return w.adapters_->takeover.tun_capture_state(tun_enable);
    }
    void emit_progress(const std::string& payload_json) override {
      (void)w.shell_.emit("diagnosis://progress", payload_json);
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
  } diagnose;

  struct Workflow final : workflow::Mediator {
    explicit Workflow(Wiring& w) : w(w) {}
    static std::vector<platform::FileFilter> json_filter() { return {{"JSON", {"json"}}}; }
    std::optional<std::filesystem::path> choose_package_file() override {
      return w.shell_.open_file_dialog("", json_filter());
    }
    std::optional<std::filesystem::path> choose_package_target(const std::string& default_name) override {
      return w.shell_.save_file_dialog("", default_name, json_filter());
    }
    std::expected<std::string, std::string> render_with_overrides(const core::StoreSchema& store) override {
      auto rendered = w.renderer_.render(store, true);
      if (!rendered) return std::unexpected(localized(core::render::render_error_message(rendered.error())));
      return std::move(rendered->config);
    }
    void clear_update_statuses() override { profiles::update_status_table().clear(); }
    void refresh_tray_menu() override { w.refresh_tray(); }
    Wiring& w;
  } workflow;

  // The status menu's questions and actions.
  struct Tray final : tray::StatusMenuMediator {
    explicit Tray(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    link::ControllerLink& controller() { return *w.link_; }

    tray::MenuInputs menu_inputs() override {
      tray::MenuInputs in;
      {
        const auto doc = state().store->snapshot();
        const auto& schema = doc->schema;
        in.lang = schema.ui.lang;
        in.tun_enable = schema.engine.tun_enable;
        for (const auto& p : schema.profiles) in.profiles.push_back({p.id, p.name});
        in.active_profile = schema.active_profile;
      }
      in.sysproxy_port = state().sysproxy->enabled_port();
      if (in.tun_enable) in.engine_running = engine_running();
      in.mode = engine::shown_routing_mode(w.adapters_->engine);
      if (auto update = settings::read_update_state()) in.update_version = update->version;
      return in;
    }
    std::string ui_language() override { return state().store->snapshot()->schema.ui.lang; }
    bool engine_running() override { return engine_state_of(state()) == engine::CoreStatus::State::Running; }
    tray::EngineIdentity engine_identity() override {
      auto pid = engine_pid_of(state());
      return pid ? tray::EngineIdentity{true, *pid} : tray::EngineIdentity{};
    }
    bool same_core_still_running(const tray::EngineIdentity& expected) override {
      if (!expected.known) return false;
      return controller().same_core_still_running(expected.pid);
    }
    bool controller_available() override { return controller().endpoint().has_value(); }
    std::expected<std::vector<tray::GroupSnapshot>, std::string> load_groups() override {
      auto groups = controller().load_ordered_proxy_groups();
      if (!groups) return std::unexpected(groups.error());
      std::vector<tray::GroupSnapshot> out;
      for (auto& g : *groups) {
        tray::GroupSnapshot s{g.name, g.kind, g.now, {}};
        for (auto& n : g.nodes) s.members.push_back({n.name, n.kind, n.delay_ms});
        out.push_back(std::move(s));
      }
      return out;
    }
    bool engine_is_singbox() override {
      return state().store->snapshot()->schema.engine.engine == core::EngineKind::Singbox;
    }
    std::string probe_url(tray::ProbeUrl which) override {
      switch (which) {
        case tray::ProbeUrl::Secure: return std::string(bridge::kSecureProbeUrl);
        case tray::ProbeUrl::Review: return std::string(bridge::kSecondProbeUrl);
        default: return std::string(bridge::kPrimaryProbeUrl);
      }
    }
    tray::ProbeResult probe_node(const std::string& node, const std::string& url,
                                 std::chrono::milliseconds limit) override {
      auto endpoint = controller().endpoint();
      if (!endpoint) return {tray::ProbeResult::Kind::Controller};
      auto r = bridge::node_delay_request(*endpoint, node, url, limit);
      switch (r.cls) {
        case bridge::DelayClass::ok: return {tray::ProbeResult::Kind::Delay, r.delay_ms};
        case bridge::DelayClass::timeout: return {tray::ProbeResult::Kind::Timeout};
        case bridge::DelayClass::failed: return {tray::ProbeResult::Kind::Failed};
        case bridge::DelayClass::skipped: return {tray::ProbeResult::Kind::Skipped};
        case bridge::DelayClass::cancelled: return {tray::ProbeResult::Kind::Cancelled};
        default: return {tray::ProbeResult::Kind::Controller};
      }
    }
    void resolve_notices(std::string_view source) override { w.notices().resolve_by_source(source); }

    tray::BaselineGate baseline_gate(const tray::EngineIdentity& expected) override {
      if (state().changes->changing() || state().phase.preparing_to_exit()) return tray::BaselineGate::Skip;
      auto manager = state().current_core_manager();
      if (engine::core_manager_status(manager).state != engine::CoreStatus::State::Running)
        return tray::BaselineGate::Skip;
      const auto pid = engine::core_run_state(manager);
      if (!expected.known || !pid || *pid != expected.pid) return tray::BaselineGate::Skip;
      return state().store->snapshot()->schema.engine.tun_enable ? tray::BaselineGate::TunOn
                                                                 : tray::BaselineGate::Probe;
    }
    bool probe_direct(const std::string& url) override {
      // A fresh client of its own: no proxy at all, neither the system's nor the engine's.
      engine::HttpOptions options;
      options.clock = &w.clock_;
      options.overall = std::chrono::seconds(5);
      options.connect = std::chrono::seconds(5);
      options.head = true;
      return engine::http_request(url, options).has_value();
    }
    state::ConfigChangeService::Lock try_lock_config_change() override { return state().changes->try_lock(); }
    void publish_baseline_notice(tray::BaselineResult result) override {
      using core::notices::NoticeKind;
      auto [kind, code] = [&]() -> std::pair<NoticeKind, const char*> {
        switch (result) {
          case tray::BaselineResult::Reachable: return {NoticeKind::Info, "tray.baselineReachable"};
          case tray::BaselineResult::Unreachable: return {NoticeKind::Warning, "tray.baselineUnreachable"};
          default: return {NoticeKind::Info, "tray.baselineTunActive"};
        }
      }();
      auto notice = core::notices::new_notice(kind, code, "tray-baseline");
      notice.actions = {core::notices::NoticeAction::Diagnostics};
      w.notices().publish(std::move(notice));
    }

    void present_main_window(std::optional<std::string> page) override {
      w.main_window().present_main_window(std::move(page));
    }
    void quit() override {
      // The lightweight mark goes; the exit flow holds the request and performs the full exit.
      state().phase.set_stay_alive_once(false);
      w.shell_.request_exit(0);
    }
    void enter_lightweight_mode() override { tray::enter_lightweight_mode(w.shell_, w.adapters_->lightweight); }
    void quit_lightly() override {
      lifecycle::ExitFlow* flow = w.exit_flow();
      if (!flow) return;
      try {
        platform::background_threads().spawn([flow](std::stop_token) { flow->quit_lightly(); });
      } catch (const std::system_error& e) {
        platform::log::error("light quit: could not start: {}", e.what());
      }
    }
    void switch_mode(const std::string& mode) override {
      using core::notices::NoticeKind;
      w.notices().publish(core::notices::new_notice(NoticeKind::Progress, "core.mode", "tray-mode"));
      // One mode switch at a time, shared with the mode command: the engine's mode and the recorded
      // one change together.
      auto r = engine::set_core_mode(w.adapters_->engine, mode);
      w.notices().publish_result("tray-mode", "core.mode", r ? std::nullopt : std::optional(r.error()));
    }
    void toggle_system_proxy() override {
      if (!w.takeover_) return;
      auto& ctx = *w.takeover_;
      ctx.notices.publish(core::notices::new_notice(core::notices::NoticeKind::Progress, "tray.proxy", "tray-proxy"));
      // What the switch saw, before it acts: read with the later notice, it tells why nothing changed.
      w.adapters_->changes.decision_log(fmt::format("toggle_sysproxy: enabled={} status={}",
                                                    ctx.sysproxy.status().enabled,
                                                    engine_status_of(state()).debug_text()));
      auto result = sysproxy::toggle_system_proxy(ctx);
      if (result) {
        sysproxy::emit_sysproxy_status(ctx.events, ctx.sysproxy.status());
        w.refresh_tray();
      } else {
        platform::log::error("tray system proxy toggle failed: {}", result.error());
      }
      sysproxy::core_missing_notice(ctx.notices, "tray-proxy", result);
    }
    void toggle_tun() override {
      if (!w.tun_) return;
      const bool on = state().store->snapshot()->schema.engine.tun_enable;
      // The switch command's own notices, events and status-menu rebuild follow.
      (void)tun::set_tun_command(*w.tun_, !on);
    }
    void copy_terminal_proxy_command() override {
      const std::uint16_t port = state().store->snapshot()->schema.engine.mixed_port;
      const std::string text = fmt::format(
          "export https_proxy=http://127.0.0.1:{0} http_proxy=http://127.0.0.1:{0} all_proxy=socks5://127.0.0.1:{0}",
          port);
      std::optional<std::string> failure;
      platform::ProcessSpec spec;
      spec.program = platform::tool_paths().path(platform::Tool::Pbcopy);
      if (spec.program.empty()) {
        // No clipboard program in the table: the window shell's own clipboard.
        if (auto set = w.shell_.set_clipboard_text(text); !set) failure = set.error();
      } else {
        spec.stdin_data = text;
        // The clipboard tool runs by its absolute path and under a 2 s deadline.
        auto outcome = platform::run_process(spec, std::chrono::seconds(2), w.clock_);
        if (!outcome)
          failure = outcome.error();
        else if (!outcome->success())
          failure = localized(tray::texts::clipboard_failed(describe_exit(*outcome)));
      }
      w.notices().publish_result("tray-terminal-proxy", "tray.copyTerminalProxy", failure);
    }
    static std::string describe_exit(const platform::ProcessOutcome& o) {
      if (o.timed_out) return "timed out";
      if (o.signal) return fmt::format("signal: {}", o.signal);
      return fmt::format("exit status: {}", o.exit_code);
    }
    std::expected<void, std::string> select_node(const std::string& group, const std::string& node) override {
      return controller().select_tray_node(group, node);
    }
    void node_failed(const std::string& failure) override {
      w.notices().publish_result("tray-node", "tray.node", failure);
    }
    void switch_profile(const std::string& id) override {
      using core::notices::NoticeKind;
      w.notices().publish(core::notices::new_notice(NoticeKind::Progress, "tray.profile", "tray-profile"));
      auto r = w.profiles_ ? profiles::switch_active_profile(*w.profiles_, id)
                           : std::expected<void, std::string>(std::unexpected(std::string("not ready")));
      w.notices().publish_result("tray-profile", "tray.profile", r ? std::nullopt : std::optional(r.error()));
    }
    void restart_speed_feed() override { controller().start_tray_traffic_stream(); }
    Wiring& w;
  } tray;

  struct Monitor final : commands::MonitorMediator {
    explicit Monitor(Wiring& w) : w(w) {}
    std::optional<std::filesystem::path> choose_export_path(const core::log_export::ExportSaveDialog& d) override {
      return w.shell_.save_file_dialog("", std::string(d.default_name),
                                       {platform::FileFilter{std::string(d.filter_name), {std::string(d.extension)}}});
    }
    Wiring& w;
  } monitor;
};

Wiring::Wiring(platform::Shell& shell, platform::Clock& clock, const core::render::ScriptRunner* scripts)
    : shell_(shell),
      clock_(clock),
      adapters_(std::make_unique<Adapters>(*this)),
      renderer_(scripts ? *scripts : script_worker_) {
  main_window_ = std::make_unique<window::MainWindow>(shell_, shell_, shell_, adapters_->window);
}

Wiring::~Wiring() { settings::install_update_host(nullptr, {}); }

std::vector<ipc::CommandFamily> Wiring::command_families() {
  std::vector<ipc::CommandFamily> families;
  families.push_back(commands::core_commands(engine_slot_));
  families.push_back(notifications::notice_commands(notice_slot_));
  families.push_back(profiles::profile_commands(profiles_slot_));
  families.push_back(render::override_commands(overrides_slot_));
  families.push_back(commands::proxies_commands(link_slot_));
  auto takeover = sysproxy::takeover_commands(takeover_slot_);
  tun::bind_tun_commands(takeover, tun_slot_);
  families.push_back(std::move(takeover));
  families.push_back(commands::rule_sets_commands(routing_slot_));
  families.push_back(commands::rules_commands(routing_slot_));
  families.push_back(commands::custom_groups_commands(routing_slot_));
  families.push_back(commands::monitor_commands(monitor_slot_));
  families.push_back(commands::diagnostics_commands(diagnostics_slot_));
  families.push_back(commands::settings_commands(settings_slot_, prefs_slot_));
  families.push_back(commands::update_commands(prefs_slot_));
  families.push_back(commands::activity_commands(prefs_slot_));
  families.push_back(commands::feedback_commands());
  families.push_back(workflow::backup_commands(workflow_slot_));
  return families;
}

notifications::Context& Wiring::attach_notice_center(core::notices::Notifications& center) {
  if (!notices_) {
    notices_ = std::make_unique<notifications::Context>(
        notifications::Context{center, shell_, shell_, shell_, clock_, adapters_->notices});
    notice_slot_.set(*notices_);
  }
  return *notices_;
}

void Wiring::start_notice_center_loop() {
  if (!notices_ || notifier_) return;
  notifier_ = std::make_unique<notifications::NativeNotifier>(shell_.notification_poster());
  notifications::start_notification_center(*notices_, *notifier_);
}

void Wiring::attach_state(AppState& state) {
  if (state_.load()) return;
  exit_flow_ =
      std::make_unique<lifecycle::ExitFlow>(state.phase, state.data_dir, shell_, notices(), adapters_->exit, clock_);
  // The configuration change's engine side; a change runs only once the state is attached.
  state.changes->set_observer(&adapters_->changes);
  overrides_ = std::make_unique<render::OverridesContext>(
      render::OverridesContext{*state.store, *state.changes, renderer_, adapters_->overrides});
  overrides_slot_.set(*overrides_);
  takeover_ = std::make_unique<sysproxy::TakeoverContext>(
      sysproxy::TakeoverContext{*state.sysproxy, shell_, notices(), adapters_->takeover});
  takeover_slot_.set(*takeover_);
  tun_ = std::make_unique<tun::TunContext>(
      tun::TunContext{adapters_->engine, *state.sysproxy, *state.changes, adapters_->tun, shell_, notices()});
  tun_slot_.set(*tun_);
  std::optional<std::filesystem::path> program_dir;
  if (auto self = platform::current_executable()) program_dir = self->parent_path();
  settings_ = std::make_unique<commands::SettingsContext>(
      commands::SettingsContext{*state.store, state.data_dir, std::move(program_dir), shell_, adapters_->settings});
  settings_slot_.set(*settings_);
  diagnostics_ = std::make_unique<commands::DiagnosticsContext>(
      commands::DiagnosticsContext{state.data_dir, clock_, &adapters_->guard, &adapters_->diagnose});
  diagnostics_slot_.set(*diagnostics_);
  state_.store(&state);

  profiles_ = std::make_unique<profiles::Context>(profiles::Context{*state.store,
                                                                    state.workflow,
                                                                    *state.changes,
                                                                    state.data_dir / "runtime",
                                                                    profiles::update_status_table(),
                                                                    notices(),
                                                                    shell_,
                                                                    clock_,
                                                                    adapters_->profiles,
                                                                    {}});
  profiles_slot_.set(*profiles_);
  routing_ = std::make_unique<commands::RoutingContext>(
      commands::RoutingContext{*state.store, *state.changes, renderer_, adapters_->routing});
  routing_slot_.set(*routing_);
  deep_links_.attach(*profiles_);
  workflow_ = std::make_unique<workflow::Context>(
      workflow::Context{*state.store, state.workflow, *state.changes, shell_, clock_, adapters_->workflow});
  workflow_slot_.set(*workflow_);
  engine_slot_.set(adapters_->engine);
  link_ = std::make_unique<link::ControllerLink>(link::ControllerLink::Context{
      *state.link, shell_, clock_, notices_ ? &notices_->center : nullptr, adapters_->link});
  link_slot_.set(*link_);
  monitor_ = std::make_unique<commands::MonitorContext>(
      commands::MonitorContext{*link_, state.traffic_stats ? state.traffic_stats->store.get() : nullptr, *state.store,
                               state.data_dir, clock_, adapters_->monitor});
  monitor_slot_.set(*monitor_);
  tray_ = std::make_unique<tray::StatusMenu>(tray::StatusMenu::Context{
      shell_, clock_, platform::background_threads(), adapters_->tray, [this] { return shell_.create_status_item(); }});
  auto render_check = [this](const core::StoreSchema& candidate,
                             bool apply_overrides) -> std::expected<void, std::string> {
    auto checked = renderer_.check(candidate, apply_overrides);
    if (!checked) return std::unexpected(localized(core::render::render_error_message(checked.error())));
    return {};
  };
  prefs_ = std::make_unique<settings::SettingsContext>(
      settings::SettingsContext{*state.store, *state.changes, *state.activity, shell_, render_check});
  prefs_slot_.set(*prefs_);
  settings::UpdaterSetup updater;
  if (auto c = config::load_packaged_config()) {
    updater.endpoints = c->updater_endpoints;
    updater.pubkey = c->updater_pubkey;
    updater.current_version = c->version;
  }
  settings::install_update_host(&adapters_->update, std::move(updater));
}

settings::ActivityHost& Wiring::activity_host() { return adapters_->activity; }

void Wiring::run_auto_update_scheduler(std::stop_token stop) {
  if (profiles_) profiles::run_auto_update_scheduler(*profiles_, stop);
}

std::optional<std::filesystem::path> Wiring::restart_requested() const {
  std::lock_guard lock(restart_mu_);
  return restart_exe_;
}

void Wiring::refresh_tray() {
  if (tray_) tray_->refresh_tray_menu();
}

std::function<void(const engine::CoreStatus&)> Wiring::core_status_callback() {
  return [this](const engine::CoreStatus& status) {
    if (link_slot_.get() != nullptr)
      link_slot_.get()->core_status_handler(status);
    else
      (void)shell_.emit("core://status", status.to_json());
  };
}

lifecycle::RunEventMediator& Wiring::run_events() { return adapters_->run_events; }

engine::CoreCommandHost& Wiring::engine_host() { return adapters_->engine; }

guard::GuardHost& Wiring::guard_host() { return adapters_->guard; }

notifications::Publisher Wiring::notices() const {
  return notifications::Publisher(notices_ ? &notices_->center : nullptr);
}

}  // namespace velmoran::app
