#pragma once
// The composition root's lasting half: it knows every subsystem. Setup attaches the notice center
// and then the application state to it; from them it builds what each subsystem is handed (its
// context, the mediator that answers its questions from the application state and the shell) and
// fills the slots that the command families read. The entry builds the command table over it and
// hands it the run events.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/commands/diagnostics.h"
#include "app/commands/families.h"
#include "app/commands/monitor.h"
#include "app/engine/control.h"
#include "app/engine/start.h"
#include "app/engine/switch.h"
#include "app/ipc/command_table.h"
#include "app/lifecycle/exit_flow.h"
#include "app/lifecycle/run_events.h"
#include "app/network/guard/host.h"
#include "app/network/sysproxy/actions.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/tun/switch.h"
#include "app/notifications/center.h"
#include "app/notifications/native.h"
#include "app/platform/clock/clock.h"
#include "app/platform/alloc/heap_release.h"
#include "app/platform/shell/shell.h"
#include "app/platform/tasks/settled_job.h"
#include "app/profiles/context.h"
#include "app/profiles/deep_link.h"
#include "app/render/overrides.h"
#include "app/render/service.h"
#include "app/routing/context.h"
#include "app/script_worker/runner.h"
#include "app/settings/activity.h"
#include "app/state/events.h"
#include "app/settings/settings_commands.h"
#include "app/tray/lightweight.h"
#include "app/tray/status_menu.h"
#include "app/window/main_window.h"
#include "app/workflow/context.h"

namespace velmoran::app {

struct AppState;
namespace link {
class ControllerLink;
}
namespace tray {
class StatusMenu;
}

class Wiring {
 public:
  // `scripts` runs the override scripts of every render; none: this executable in its worker mode.
  Wiring(platform::Shell& shell, platform::Clock& clock, const core::render::ScriptRunner* scripts = nullptr);
  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Every command family of the table, bound to this wiring's slots.
  std::vector<ipc::CommandFamily> command_families();

  // Setup step 1: the registered notice center; answers the context the notice center works in.
  notifications::Context& attach_notice_center(core::notices::Notifications& center);
  // The notice center's loop, with the shell's system-notification poster (once).
  void start_notice_center_loop();
  // Setup step 22: the registered application state; the controller link starts working on it.
  void attach_state(AppState& state);
  // The controller link (none before the application state).
  link::ControllerLink* link() { return link_slot_.get(); }
  // The engine supervisor's status callback: the controller link's status fan-out (before the
  // application state exists, only the core://status event).
  std::function<void(const engine::CoreStatus&)> core_status_callback();

  window::MainWindow& main_window() { return *main_window_; }
  lifecycle::RunEventMediator& run_events();
  // The exit flow; none before the application state exists.
  lifecycle::ExitFlow* exit_flow() { return exit_flow_.get(); }
  // The publishing service as other subsystems are handed it (inert before the notice center).
  notifications::Publisher notices() const;
  // What the activity thread asks of the application.
  settings::ActivityHost& activity_host();
  // Thread body of the automatic subscription updates (after attach_state).
  void run_auto_update_scheduler(std::stop_token stop);
  // Whether an installed update asked for the application to start again, and from where.
  std::optional<std::filesystem::path> restart_requested() const;
  // Deep links and second launches (links before the application state exist do nothing).
  profiles::DeepLinks& deep_links() { return deep_links_; }
  // The profiles subsystem's context; none before the application state exists.
  profiles::Context* profiles() { return profiles_.get(); }
  // The engine supervisor's host: its questions answered from the application state (which the
  // start-up adoption watch may reach before it exists: has_state() tells).
  engine::CoreCommandHost& engine_host();
  // What the network guard and the health watchdog work with (the application state must exist).
  guard::GuardContext& guard_context();
  // The one render of the application (override scripts in this executable's worker mode).
  const render::RenderService& renderer() const { return renderer_; }
  // The status menu; none before the application state exists.
  tray::StatusMenu* status_menu() { return tray_.get(); }
  // Rebuilds the status menu (nothing before the application state exists).
  void refresh_tray();
  // Page events, notices and the status menu's rebuild, as the subsystems are handed them.
  state::Events& events();

 private:
  // The adapters: each answers one subsystem's questions from the application state and the shell,
  // one per file in app/wiring/, held together by Adapters.
  class Adapters;
  struct EventsAdapter;
  struct WindowAdapter;
  struct NoticesAdapter;
  struct LightweightAdapter;
  struct RunEventsAdapter;
  struct ExitAdapter;
  struct ExitProcessAdapter;
  struct RecoveryAdapter;
  struct UpdateAdapter;
  struct ActivityAdapter;
  struct ChangesAdapter;
  struct RendererAdapter;
  struct EngineAdapter;
  struct ProfilesAdapter;
  struct TakeoverAdapter;
  struct TunAdapter;
  struct SettingsAdapter;
  struct RoutingAdapter;
  struct LinkAdapter;
  struct GuardAdapter;
  struct DiagnoseAdapter;
  struct WorkflowAdapter;
  struct TrayAdapter;
  struct MonitorAdapter;

  // The application state once attached, none before: the adapters that can be reached earlier
  // (the window, the notices, the run events, the update and activity hosts, the engine's adoption
  // watch) ask it and answer without the state.
  AppState* attached_state() const { return state_.load(std::memory_order_acquire); }
  // The state for every other adapter: their subsystems are built when the state is attached, so
  // reaching it earlier is a wiring fault, which ends the process with a line that names it.
  AppState& state() const;
  // Adapters that answer for others.
  tray::LightweightHost& lightweight_host();
  sysproxy::RecoveryMediator& recovery_mediator();
  engine::ConfigRenderer& config_renderer();
  sysproxy::TakeoverMediator& takeover_mediator();
  engine::EngineChangeSide& change_side();

  platform::Shell& shell_;
  platform::Clock& clock_;
  // The heaps' free pages go back to the system a while after a change of what the engine runs:
  // the render and reload of a large profile free hundreds of MiB into every thread's heap, which
  // the allocator would keep.
  platform::SettledJob heap_release_{clock_, platform::background_threads(), std::chrono::seconds(3),
                                     [] { (void)platform::release_free_heap(); }};
  std::atomic<AppState*> state_{nullptr};
  std::unique_ptr<Adapters> adapters_;
  std::unique_ptr<window::MainWindow> main_window_;
  std::unique_ptr<notifications::Context> notices_;
  std::unique_ptr<notifications::NativeNotifier> notifier_;
  std::unique_ptr<lifecycle::ExitFlow> exit_flow_;
  script_worker::WorkerProcessRunner script_worker_;
  render::RenderService renderer_;
  std::unique_ptr<profiles::Context> profiles_;
  profiles::DeepLinks deep_links_;
  std::unique_ptr<render::OverridesContext> overrides_;
  ipc::Slot<notifications::Context> notice_slot_;
  ipc::Slot<engine::CoreCommandHost> engine_slot_;
  ipc::Slot<profiles::Context> profiles_slot_;
  ipc::Slot<render::OverridesContext> overrides_slot_;
  std::unique_ptr<guard::GuardContext> guard_;
  std::unique_ptr<sysproxy::TakeoverContext> takeover_;
  ipc::Slot<sysproxy::TakeoverContext> takeover_slot_;
  std::unique_ptr<tun::TunContext> tun_;
  ipc::Slot<tun::TunContext> tun_slot_;
  std::unique_ptr<commands::DiagnosticsContext> diagnostics_;
  ipc::Slot<commands::DiagnosticsContext> diagnostics_slot_;
  std::unique_ptr<routing::RoutingContext> routing_;
  ipc::Slot<routing::RoutingContext> routing_slot_;
  std::unique_ptr<workflow::Context> workflow_;
  ipc::Slot<workflow::Context> workflow_slot_;
  std::unique_ptr<settings::SettingsContext> settings_;
  ipc::Slot<settings::SettingsContext> settings_slot_;
  mutable std::mutex restart_mu_;
  std::optional<std::filesystem::path> restart_exe_;
  std::unique_ptr<link::ControllerLink> link_;
  ipc::Slot<link::ControllerLink> link_slot_;
  std::unique_ptr<commands::MonitorContext> monitor_;
  ipc::Slot<commands::MonitorContext> monitor_slot_;
  // One mode switch at a time: the controller's mode and the recorded one change together.
  // Last, so that it goes first: its threads use everything above.
  std::unique_ptr<tray::StatusMenu> tray_;
};

}  // namespace velmoran::app
