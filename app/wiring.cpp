#include "app/wiring.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/engine/link/link.h"
#include "app/engine/manager.h"
#include "app/engine/transaction.h"
#include "app/monitor/traffic.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/settings/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/recovery.h"
#include "app/notifications/center_thread.h"
#include "app/notifications/commands.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/update.h"
#include "app/tray/status_menu.h"

namespace velmoran::app {

// The mediators of the subsystems: each answers its subsystem's questions from the application
// state (once it exists) and the shell.
class Wiring::Adapters {
 public:
  explicit Adapters(Wiring& w) : window(w), notices(w), run_events(w), exit(w), recovery(w), settings(w), link(w) {}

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
      auto manager = state->current_core_manager();
      std::lock_guard lock(manager->mu);
      if (manager->has_child) manager->handoff_saved = false;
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
      sysproxy::RecoveryContext ctx{*state->sysproxy, state->data_dir, w.notices_->center, w.shell_,
                                    w.adapters_->recovery};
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
      auto manager = w.state_.load()->current_core_manager();
      std::lock_guard lock(manager->mu);
      return manager->status.state;
    }
    void refresh_status_menu() override { tray::refresh_tray_menu(); }
    Wiring& w;
  } recovery;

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
      if (app_exiting()) return std::unexpected(engine::preparing_to_exit_text());
      // The engine supervisor's start comes with the supervisor.
      return std::unexpected(std::string("the engine cannot be started yet"));
    }
    bool set_admin_prompt_allowed(bool allowed) override {
      // Per thread; the supervisor reads it before it asks for administrator authorization.
      static thread_local bool prompt_allowed = true;
      return std::exchange(prompt_allowed, allowed);
    }
    bool system_proxy_enabled() override { return sysproxy::read_sysproxy_status(*state().sysproxy).enabled; }
    std::expected<void, std::string> restore_system_proxy() override {
      auto& sp = *state().sysproxy;
      std::lock_guard takeover(sp.takeover_lock);
      std::lock_guard lock(sp.takeover_mu);
      auto r = sysproxy::restore_system_proxy_locked(sp);
      if (r) {
        sp.enabled = false;
        sp.port.reset();
      }
      return r;
    }
    void enable_system_proxy(std::uint16_t, bool) override {
      // The system-proxy controller's enable comes with that subsystem.
    }
    void emit_sysproxy_status() override {
      const auto status = sysproxy::read_sysproxy_status(*state().sysproxy);
      sysproxy::emit_sysproxy_status(w.shell_, status.port, status.enabled);
    }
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
};

Wiring::Wiring(platform::Shell& shell, platform::Clock& clock)
    : shell_(shell), clock_(clock), adapters_(std::make_unique<Adapters>(*this)) {
  main_window_ = std::make_unique<window::MainWindow>(shell_, shell_, shell_, adapters_->window);
}

Wiring::~Wiring() = default;

std::vector<ipc::CommandFamily> Wiring::command_families() {
  std::vector<ipc::CommandFamily> families;
  families.push_back(commands::core_commands(supervisor_slot_));
  families.push_back(notifications::notice_commands(notice_slot_));
  families.push_back(commands::profiles_commands());
  families.push_back(commands::overrides_commands());
  families.push_back(commands::proxies_commands(link_slot_));
  families.push_back(commands::takeover_commands());
  families.push_back(commands::rule_sets_commands());
  families.push_back(commands::rules_commands());
  families.push_back(commands::custom_groups_commands());
  families.push_back(commands::monitor_commands(link_slot_));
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
  supervisor_slot_.set(*state.core_manager);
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
  link_ = std::make_unique<link::ControllerLink>(link::ControllerLink::Context{
      *state.link, shell_, clock_, notices_ ? &notices_->center : nullptr, adapters_->link});
  link_slot_.set(*link_);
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

notifications::Publisher Wiring::notices() const {
  return notifications::Publisher(notices_ ? &notices_->center : nullptr);
}

}  // namespace velmoran::app
