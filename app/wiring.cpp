/*
 * Builds the context each subsystem works in and puts it in the slot its commands read, so the
 * command table can be made from empty slots and come alive later. The notice center has to be
 * attached before the application state, because the contexts built with the state take their
 * publisher at that moment. Until the state is attached, accessors answer with nothing or a
 * fallback, while `state()` ends the process. The contexts refer to the wiring's adapters, the
 * shell, the clock and one another, so the order in which they are built is part of the design.
 */
#include "app/wiring.h"

#include "app/ipc/events.h"
#include "app/routing/commands.h"
#include "app/wiring/adapters.h"
#include "app/monitor/connection_processes.h"

namespace velmoran::app {

// The adapters receive this object while it is still being built, so they may keep the reference
// but not use it yet. The main window is made in the body because it needs the finished window
// adapter. `script_worker_` is declared before `renderer_` and so already exists when it is chosen
// as the runner.
Wiring::Wiring(platform::Shell& shell, platform::Clock& clock, const core::render::ScriptRunner* scripts)
    : shell_(shell),
      clock_(clock),
      adapters_(std::make_unique<Adapters>(*this)),
      renderer_(scripts ? *scripts : script_worker_) {
  main_window_ = std::make_unique<window::MainWindow>(shell_, shell_, shell_, adapters_->window);
}

// The update host installed by `attach_state` points into `adapters_`, so it is withdrawn here,
// before the members are destroyed and that pointer would dangle.
Wiring::~Wiring() { settings::install_update_host(nullptr, {}); }

AppState& Wiring::state() const {
  AppState* state = attached_state();
  if (!state) {
    platform::log::error("a subsystem reached the application state before it was attached");
    // `abort` need not flush open streams, so without this the line naming the fault could be
    // lost.
    std::fflush(nullptr);
    std::abort();
  }
  return *state;
}

tray::LightweightHost& Wiring::lightweight_host() { return adapters_->lightweight; }
sysproxy::RecoveryMediator& Wiring::recovery_mediator() { return adapters_->recovery; }
engine::ConfigRenderer& Wiring::config_renderer() { return adapters_->renderer; }
sysproxy::TakeoverMediator& Wiring::takeover_mediator() { return adapters_->takeover; }
engine::EngineChangeSide& Wiring::change_side() { return adapters_->changes; }

// Families are bound to slots rather than contexts, so this may run before anything is attached.
// Several families can share a slot: the settings slot also serves the update and activity
// commands, and the routing slot serves three families.
std::vector<ipc::CommandFamily> Wiring::command_families() {
  std::vector<ipc::CommandFamily> families;
  families.push_back(commands::core_commands(engine_slot_));
  families.push_back(notifications::notice_commands(notice_slot_));
  families.push_back(profiles::profile_commands(profiles_slot_));
  families.push_back(render::override_commands(overrides_slot_));
  families.push_back(commands::proxies_commands(link_slot_));
  auto takeover = sysproxy::takeover_commands(takeover_slot_);
  // The tun commands join the takeover family but read their own slot, so they must be bound
  // before the family is moved into the list.
  tun::bind_tun_commands(takeover, tun_slot_);
  families.push_back(std::move(takeover));
  families.push_back(routing::rule_sets_commands(routing_slot_));
  families.push_back(routing::rules_commands(routing_slot_));
  families.push_back(routing::custom_groups_commands(routing_slot_));
  families.push_back(commands::monitor_commands(monitor_slot_));
  families.push_back(commands::diagnostics_commands(diagnostics_slot_));
  families.push_back(settings::settings_commands(settings_slot_));
  families.push_back(commands::update_commands(settings_slot_));
  families.push_back(commands::activity_commands(settings_slot_));
  families.push_back(commands::feedback_commands());
  families.push_back(workflow::backup_commands(workflow_slot_));
  return families;
}

// Only the first center counts: a later call ignores its argument and answers the existing
// context, so references already handed out stay valid.
notifications::Context& Wiring::attach_notice_center(core::notices::Notifications& center) {
  if (!notices_) {
    notices_ = std::make_unique<notifications::Context>(
        notifications::Context{center, shell_, shell_, shell_, clock_, adapters_->notices});
    notice_slot_.set(*notices_);
  }
  return *notices_;
}

void Wiring::start_notice_center_loop() {
  // `notifier_` doubles as the mark that the loop was started; without a notice center the call
  // does nothing and can be repeated later.
  if (!notices_ || notifier_) return;
  notifier_ = std::make_unique<notifications::NativeNotifier>(shell_.notification_poster());
  notifications::start_notification_center(*notices_, *notifier_);
}

// Must not run on two threads at once, since the guard only notices an earlier attach once
// `state_` has been stored, partway down. Keep the order of construction: diagnostics takes the
// guard context, the deep links take the profiles context and the monitor takes the controller
// link, so each of these has to exist first.
void Wiring::attach_state(AppState& state) {
  if (attached_state()) return;
  exit_flow_ = std::make_unique<lifecycle::ExitFlow>(*state.changes, state.data_dir, shell_, notices(), adapters_->exit,
                                                     adapters_->exit_process, clock_);
  // The configuration change's engine side; a change runs only once the state is attached.
  state.changes->set_observer(&adapters_->changes);
  overrides_ = std::make_unique<render::OverridesContext>(
      render::OverridesContext{*state.store, *state.changes, renderer_, adapters_->events});
  overrides_slot_.set(*overrides_);
  takeover_ = std::make_unique<sysproxy::TakeoverContext>(
      sysproxy::TakeoverContext{*state.sysproxy, shell_, notices(), *state.changes, state.phase, adapters_->takeover});
  takeover_slot_.set(*takeover_);
  tun_ = std::make_unique<tun::TunContext>(
      tun::TunContext{adapters_->engine, *state.sysproxy, *state.changes, adapters_->tun, shell_, notices()});
  tun_slot_.set(*tun_);
  // Stays empty when the executable's own path cannot be found, and the settings context is then
  // built without a program directory.
  std::optional<std::filesystem::path> program_dir;
  if (auto self = platform::current_executable()) program_dir = self->parent_path();
  // Turns a failed check into a message the settings can pass on and drops the result of a good
  // one. It captures this wiring, whose `renderer_` it uses on each call.
  auto render_check = [this](const core::StoreSchema& candidate, bool apply_overrides) -> Result<> {
    auto checked = renderer_.check(candidate, apply_overrides);
    if (!checked) return fail(core::render::render_error_message(checked.error()));
    return {};
  };
  settings_ = std::make_unique<settings::SettingsContext>(
      settings::SettingsContext{*state.store, *state.changes, *state.activity, shell_, std::move(render_check),
                                state.data_dir, std::move(program_dir), adapters_->settings});
  settings_slot_.set(*settings_);
  guard_ = std::make_unique<guard::GuardContext>(
      guard::GuardContext{clock_, state.data_dir, *state.store, *state.changes, state.phase, adapters_->events,
                          notices(), state.engine_restart, *state.sysproxy, adapters_->guard});
  diagnostics_ = std::make_unique<commands::DiagnosticsContext>(
      commands::DiagnosticsContext{state.data_dir, clock_, guard_.get(), &adapters_->diagnose});
  diagnostics_slot_.set(*diagnostics_);
  // The release store pairs with the acquire load in `attached_state()`: a thread that sees the
  // pointer also sees the contexts and slots filled above. Those built below are not covered by
  // it. It comes before them so that their adapters can already reach the state.
  state_.store(&state, std::memory_order_release);

  profiles_ = std::make_unique<profiles::Context>(profiles::Context{*state.store,
                                                                    state.workflow,
                                                                    *state.changes,
                                                                    state.data_dir / "runtime",
                                                                    profiles::update_status_table(),
                                                                    notices(),
                                                                    adapters_->events,
                                                                    *main_window_,
                                                                    renderer_,
                                                                    clock_,
                                                                    adapters_->profiles,
                                                                    {}});
  profiles_slot_.set(*profiles_);
  routing_ = std::make_unique<routing::RoutingContext>(
      routing::RoutingContext{*state.store, *state.changes, renderer_, adapters_->routing});
  routing_slot_.set(*routing_);
  deep_links_.attach(*profiles_);
  workflow_ = std::make_unique<workflow::Context>(
      workflow::Context{*state.store, state.workflow, *state.changes, shell_, clock_, adapters_->workflow});
  workflow_slot_.set(*workflow_);
  // The engine adapter has existed since construction, but its slot is filled only now, because
  // nearly all its answers need the state.
  engine_slot_.set(adapters_->engine);
  link_ = std::make_unique<link::ControllerLink>(link::LinkContext{
      *state.store, *state.changes, state.phase, adapters_->events, clock_, notices_ ? &notices_->center : nullptr,
      state.data_dir, adapters_->link, monitor::resolve_connection_processes});
  link_slot_.set(*link_);
  // Traffic statistics are optional: without them the monitor gets a null store.
  monitor_ = std::make_unique<commands::MonitorContext>(
      commands::MonitorContext{*link_, state.traffic_stats ? state.traffic_stats->store.get() : nullptr, *state.store,
                               state.data_dir, clock_, adapters_->monitor});
  monitor_slot_.set(*monitor_);
  // One adapter fills four of the menu's roles. The status item is created through the callback,
  // when the menu asks for it, and not here.
  auto& menu = adapters_->tray;
  tray_ = std::make_unique<tray::StatusMenu>(tray::StatusMenu::Context{
      shell_, clock_, platform::background_threads(), *state.store, *state.changes, adapters_->events, menu, menu, menu,
      menu, [this] { return with_outside_words(shell_.create_status_item()); }});
  settings::UpdaterSetup updater;
  // Without a readable packaged config the updater setup keeps its defaults, but the host is
  // installed all the same.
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

// Answers a copy taken under the lock, so the caller can use the path without holding anything.
std::optional<std::filesystem::path> Wiring::restart_requested() const {
  std::lock_guard lock(restart_mu_);
  return restart_exe_;
}

void Wiring::refresh_tray() {
  if (tray_) tray_->refresh_tray_menu();
}

// The slot is looked up on each status, not when the callback is made, so a callback handed out
// early moves from the plain event to the link's fan-out as soon as the link exists. It captures
// this wiring and must not be called after it is gone.
std::function<void(const engine::CoreStatus&)> Wiring::core_status_callback() {
  return [this](const engine::CoreStatus& status) {
    if (link_slot_.get() != nullptr)
      link_slot_.get()->fanout().core_status_handler(status);
    else
      (void)shell_.emit(ipc::events::kCoreStatus, status.to_json());
  };
}

state::Events& Wiring::events() { return adapters_->events; }

lifecycle::RunEventMediator& Wiring::run_events() { return adapters_->run_events; }

engine::CoreCommandHost& Wiring::engine_host() { return adapters_->engine; }

guard::GuardContext& Wiring::guard_context() {
  (void)state();  // ends the process, naming the fault, before the state is attached
  // Never null here: `attach_state` builds the guard context before it stores the state that the
  // line above insists on.
  return *guard_;
}

// The center is looked up at the time of the call, so a publisher taken before the notice center
// is attached stays inert even afterwards.
notifications::Publisher Wiring::notices() const {
  return notifications::Publisher(notices_ ? &notices_->center : nullptr);
}

}  // namespace velmoran::app
