#include "app/wiring.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/engine/admin.h"
#include "app/engine/control.h"
#include "app/engine/ensure.h"
#include "app/engine/link/link.h"
#include "app/engine/manager.h"
#include "app/engine/stop.h"
#include "app/engine/transaction.h"
#include "app/monitor/traffic.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/settings/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/commands.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/recovery.h"
#include "core/store/store_commit.h"

#include <nlohmann/json.hpp>
#include "app/notifications/center_thread.h"
#include "app/notifications/commands.h"
#include "app/platform/log/log.h"
#include "app/script_worker/runner.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/update.h"
#include "app/tray/status_menu.h"

namespace velmoran::app {

// The mediators of the subsystems: each answers its subsystem's questions from the application
// state (once it exists) and the shell.
class Wiring::Adapters {
 public:
  explicit Adapters(Wiring& w)
      : window(w),
        notices(w),
        run_events(w),
        exit(w),
        recovery(w),
        renderer(w),
        engine(w),
        overrides(w),
        takeover(w),
        settings(w),
        link(w),
        monitor(w) {}

  struct Window final : window::MainWindow::Mediator {
    explicit Window(Wiring& w) : w(w) {}
    std::string stored_theme() override {
      AppState* state = w.state_.load();
      if (!state) return "system";
      std::lock_guard lock(state->store_mu);
      return state->store.schema.ui.theme;
    }
    void main_window_presented() override {
      AppState* state = w.state_.load();
      if (!state) return;
      state->stay_alive_once.store(false, std::memory_order_release);
      engine::clear_handoff_if_child(*state->current_core_manager());
    }
    Wiring& w;
  } window;

  struct Notices final : notifications::Mediator {
    explicit Notices(Wiring& w) : w(w) {}
    std::string ui_language() override {
      AppState* state = w.state_.load();
      if (!state) return {};
      std::lock_guard lock(state->store_mu);
      return state->store.schema.ui.lang;
    }
    bool lightweight_close() override {
      AppState* state = w.state_.load();
      if (!state) return false;
      std::lock_guard lock(state->store_mu);
      return state->store.schema.ui.lightweight_close;
    }
    void enter_lightweight_mode() override {
      AppState* state = w.state_.load();
      const bool exiting = state && state->exit_phase.load(std::memory_order_acquire) != 0;
      if (!exiting && state) {
        // The UI's feeds stop; the engine-bound streams (status menu, statistics, log cache) go on.
        for (const char* topic : {"traffic", "connections", "logs"})
          bridge::stream_hub_remove(state->link->streams, topic);
      }
      tray::enter_lightweight_mode(w.shell_, w.shell_, exiting);
    }
    void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
    std::expected<void, std::string> retry_update_download() override {
      try {
        platform::background_threads().spawn([](std::stop_token) { (void)settings::download_pending_update(); });
      } catch (const std::system_error& e) {
        return std::unexpected(localized(fmt::format("无法开始下载更新：{}", e.what()),
                                         fmt::format("Could not start the update download: {}", e.what())));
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

  struct RunEvents final : lifecycle::RunEventMediator {
    explicit RunEvents(Wiring& w) : w(w) {}
    std::optional<std::uint8_t> exit_phase() override {
      AppState* state = w.state_.load();
      if (!state) return std::nullopt;
      return state->exit_phase.load(std::memory_order_acquire);
    }
    bool take_stay_alive_once() override {
      AppState* state = w.state_.load();
      return state && state->stay_alive_once.exchange(false, std::memory_order_acq_rel);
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
    void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
    bool reply_to_terminate(bool terminate) override { return lifecycle::reply_to_terminate(terminate); }
    void exit_now(int status) override { w.shell_.exit_now(status); }
    bool stop_engine() override {
      AppState* state = w.state_.load();
      if (!state) return true;
      std::lock_guard transaction(state->transaction_gate);
      return engine::stop_core(*state->current_core_manager());
    }
    Wiring& w;
  } exit;

  struct Recovery final : sysproxy::RecoveryMediator {
    explicit Recovery(Wiring& w) : w(w) {}
    bool preparing_to_exit() override { return w.state_.load()->exit_phase.load(std::memory_order_acquire) != 0; }
    bool tun_enabled() override {
      AppState* state = w.state_.load();
      std::lock_guard lock(state->store_mu);
      return state->store.schema.engine.tun_enable;
    }
    engine::CoreStatus::State engine_state() override {
      return engine::core_manager_status(*w.state_.load()->current_core_manager()).state;
    }
    void refresh_status_menu() override { tray::refresh_tray_menu(); }
    Wiring& w;
  } recovery;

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
    std::mutex& transaction_lock() override { return state().transaction_gate; }
    bool exiting() override { return state().exit_phase.load(std::memory_order_acquire) != 0; }
    bool safe_mode() override { return state().safe_mode.load(std::memory_order_acquire); }
    core::StoreSchema store_copy() override {
      std::lock_guard lock(state().store_mu);
      return core::clone_store_schema(state().store.schema);
    }
    void edit_store(const std::function<void(core::StoreSchema&)>& edit) override {
      std::lock_guard lock(state().store_mu);
      edit(state().store.schema);
    }
    engine::StatusCallback status_callback() override { return w.core_status_callback(); }
    std::optional<std::uint16_t> system_proxy_port() override { return state().sysproxy->enabled_port(); }
    std::expected<void, std::string> suspend_system_proxy_for_tun() override {
      // The system-proxy subsystem sets the proxy settings aside for TUN; not built yet.
      return std::unexpected(
          localized("暂不支持为 TUN 暂停系统代理", "Suspending the system proxy for TUN is not available yet"));
    }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    engine::ConfigRenderer& renderer() override { return w.adapters_->renderer; }
    engine::SupervisorEnv supervisor_env() override { return {&w.clock_, &platform::background_threads()}; }
    std::mutex& restart_slot() override { return state().core_restart_lock; }
    std::mutex& download_slot() override { return state().core_install_lock; }
    void publish(core::notices::Notice notice) override { w.notices().publish(std::move(notice)); }
    void emit(std::string_view event, const std::string& payload_json) override {
      (void)w.shell_.emit(std::string(event), payload_json);
    }
    Wiring& w;
  } engine;
  struct Overrides final : render::OverridesMediator {
    explicit Overrides(Wiring& w) : w(w) {}
    std::unique_lock<std::mutex> lock_transactions() override {
      return std::unique_lock<std::mutex>(w.state_.load()->transaction_gate);
    }
    std::expected<void, std::string> run_config_change(const render::StoreEdit& edit, bool clear_safe_mode) override {
      AppState& s = *w.state_.load();
      engine::ConfigChangeContext ctx{s.store_mu,  s.store,           s.exit_phase,
                                      s.safe_mode, s.config_changing, s.config_revision};
      return engine::run_config_change(ctx, edit, {.clear_safe_mode = clear_safe_mode});
    }
    void refresh_status_menu() override { tray::refresh_tray_menu(); }
    Wiring& w;
  } overrides;
  struct Takeover final : sysproxy::TakeoverMediator {
    explicit Takeover(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    std::unique_lock<std::mutex> lock_config_change() override { return std::unique_lock(state().transaction_gate); }
    bool preparing_to_exit() override { return state().exit_phase.load(std::memory_order_acquire) != 0; }
    EngineSettings engine_settings() override {
      std::lock_guard lock(state().store_mu);
      const auto& engine = state().store.schema.engine;
      return {engine.mixed_port, engine.tun_enable};
    }
    engine::CoreStatus::State engine_state() override {
      return engine::core_manager_status(state().current_core_manager()).state;
    }
    std::string tun_capture_state(bool tun_enable) override {
      if (!tun_enable) return "off";
      if (engine_state() != engine::CoreStatus::State::Running) return "inactive";
      // Stand-in until TUN switching: whether the engine's TUN device carries the default route
      // is not asked yet, so the capture counts as unknown.
      return "unknown";
    }
    std::vector<std::string> stored_bypass() override {
      std::lock_guard lock(state().store_mu);
      return state().store.schema.engine.proxy_bypass;
    }
    std::expected<void, std::string> save_bypass(const std::vector<std::string>& entries) override {
      std::lock_guard lock(state().store_mu);
      auto committed = core::commit_store_with_rollback(state().store, [&](core::StoreSchema& doc) {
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
    void refresh_status_menu() override { tray::refresh_tray_menu(); }
    Wiring& w;
  } takeover;

  struct Settings final : commands::SettingsMediator {
    explicit Settings(Wiring& w) : w(w) {}
    void apply_main_window_theme(const std::string& theme) override { w.main_window().apply_theme(theme); }
    void refresh_status_menu() override { tray::refresh_tray_menu(); }
    Wiring& w;
  } settings;

  struct Link final : link::LinkMediator {
    explicit Link(Wiring& w) : w(w) {}
    AppState& state() { return *w.state_.load(); }
    std::shared_ptr<engine::CoreManager> core_manager() override { return state().current_core_manager(); }
    std::uint64_t config_revision() override { return state().config_revision.load(); }
    bool config_change_active() override { return state().config_changing.load(std::memory_order_acquire); }
    bool app_exiting() override { return state().exit_phase.load(std::memory_order_acquire) != 0; }
    std::mutex& app_operation_lock() override { return state().transaction_gate; }
    std::mutex& config_apply_lock() override { return state().config_apply_lock; }
    bool engine_is_singbox() override {
      std::lock_guard lock(state().store_mu);
      return state().store.schema.engine.engine == core::EngineKind::Singbox;
    }
    bool logs_save_enabled() override {
      std::lock_guard lock(state().store_mu);
      return state().store.schema.logs.save_enabled;
    }
    std::uint16_t mixed_port() override {
      std::lock_guard lock(state().store_mu);
      return state().store.schema.engine.mixed_port;
    }
    bool tun_enabled() override {
      std::lock_guard lock(state().store_mu);
      return state().store.schema.engine.tun_enable;
    }
    void read_active_profile(const std::function<void(std::string_view, std::string_view)>& read) override {
      std::lock_guard lock(state().store_mu);
      const auto& schema = state().store.schema;
      if (!schema.active_profile) return;
      for (const auto& p : schema.profiles)
        if (p.id == *schema.active_profile) return read(p.id, p.content);
    }
    void disable_overrides_and_save() override {
      std::lock_guard lock(state().store_mu);
      for (auto& o : state().store.schema.overrides) o.enabled = false;
      if (auto r = core::save_store(state().store); !r)
        platform::log::warn("safe mode: store not saved: {}", localized(r.error().message()));
    }
    std::expected<void, std::string> start_core_unless_exiting() override {
      auto r = engine::start_core_unless_exiting(w.adapters_->engine);
      if (!r) return std::unexpected(r.error().message);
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
    void enable_system_proxy(std::uint16_t port, bool with_takeover) override {
      auto& sp = *state().sysproxy;
      auto r = with_takeover ? sysproxy::enable_system_proxy_with_takeover(sp, port)
                             : sysproxy::enable_system_proxy(sp, port);
      if (!r) platform::log::warn("safe mode: system proxy not enabled again: {}", r.error());
    }
    void emit_sysproxy_status() override { sysproxy::emit_sysproxy_status(w.shell_, state().sysproxy->status()); }
    void refresh_tray_menu() override { tray::refresh_tray_menu(); }
    void spawn_proxy_groups_refresh(bool forced) override { tray::spawn_proxy_groups_refresh(forced); }
    void show_tray_speed(const std::string& title) override { tray::show_speed_title(title); }
    core::traffic_stats::TrafficStatsStore* traffic_stats() override {
      auto* stats = state().traffic_stats.get();
      return stats ? stats->store.get() : nullptr;
    }
    std::filesystem::path data_dir() override { return state().data_dir; }
    Wiring& w;
  } link;

  struct Monitor final : commands::MonitorMediator {
    explicit Monitor(Wiring& w) : w(w) {}
    std::optional<std::filesystem::path> choose_export_path(const core::log_export::ExportSaveDialog& d) override {
      return w.shell_.save_file_dialog("", std::string(d.default_name),
                                       {platform::FileFilter{std::string(d.filter_name), {std::string(d.extension)}}});
    }
    Wiring& w;
  } monitor;
};

Wiring::Wiring(platform::Shell& shell, platform::Clock& clock)
    : shell_(shell), clock_(clock), adapters_(std::make_unique<Adapters>(*this)) {
  main_window_ = std::make_unique<window::MainWindow>(shell_, shell_, shell_, adapters_->window);
}

Wiring::~Wiring() = default;

std::vector<ipc::CommandFamily> Wiring::command_families() {
  std::vector<ipc::CommandFamily> families;
  families.push_back(commands::core_commands(engine_slot_));
  families.push_back(notifications::notice_commands(notice_slot_));
  families.push_back(commands::profiles_commands());
  families.push_back(render::override_commands(overrides_slot_));
  families.push_back(commands::proxies_commands(link_slot_));
  families.push_back(sysproxy::takeover_commands(takeover_slot_));
  families.push_back(commands::rule_sets_commands());
  families.push_back(commands::rules_commands());
  families.push_back(commands::custom_groups_commands());
  families.push_back(commands::monitor_commands(monitor_slot_));
  families.push_back(commands::diagnostics_commands(diagnostics_slot_));
  families.push_back(commands::settings_commands(settings_slot_));
  families.push_back(commands::update_commands());
  families.push_back(commands::activity_commands());
  families.push_back(commands::feedback_commands());
  families.push_back(commands::backup_commands());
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
      std::make_unique<lifecycle::ExitFlow>(state.exit_phase, state.data_dir, shell_, notices(), adapters_->exit);
  overrides_ = std::make_unique<render::OverridesContext>(
      render::OverridesContext{state.store_mu, state.store, renderer_, adapters_->overrides});
  overrides_slot_.set(*overrides_);
  takeover_ = std::make_unique<sysproxy::TakeoverContext>(
      sysproxy::TakeoverContext{*state.sysproxy, shell_, notices(), adapters_->takeover});
  takeover_slot_.set(*takeover_);
  std::optional<std::filesystem::path> program_dir;
  {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) program_dir = self.parent_path();
  }
  settings_ = std::make_unique<commands::SettingsContext>(commands::SettingsContext{
      state.store_mu, state.store, state.data_dir, std::move(program_dir), shell_, adapters_->settings});
  settings_slot_.set(*settings_);
  diagnostics_ = std::make_unique<commands::DiagnosticsContext>(commands::DiagnosticsContext{state.data_dir, clock_});
  diagnostics_slot_.set(*diagnostics_);
  state_.store(&state);
  engine_slot_.set(adapters_->engine);
  link_ = std::make_unique<link::ControllerLink>(link::ControllerLink::Context{
      *state.link, shell_, clock_, notices_ ? &notices_->center : nullptr, adapters_->link});
  link_slot_.set(*link_);
  monitor_ = std::make_unique<commands::MonitorContext>(
      commands::MonitorContext{*link_, state.traffic_stats ? state.traffic_stats->store.get() : nullptr, state.store_mu,
                               state.store, state.data_dir, clock_, adapters_->monitor});
  monitor_slot_.set(*monitor_);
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

notifications::Publisher Wiring::notices() const {
  return notifications::Publisher(notices_ ? &notices_->center : nullptr);
}

}  // namespace velmoran::app
