#include "app/setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/data/hygiene.h"
#include "app/data/instance_lock.h"
#include "app/data/log_prune.h"
#include "app/engine/adoption.h"
#include "app/platform/tasks/user_action.h"
#include "app/engine/link/link.h"
#include "app/engine/manager.h"
#include "app/engine/tun_health.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/diagnostics/diagnose/diagnose.h"
#include "app/network/guard/guard.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/watchdog.h"
#include "app/network/guard/watch.h"
#include "app/network/wake_observer.h"
#include "app/notifications/center_thread.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/profiles/deep_link.h"
#include "app/profiles/scheduler.h"
#include "app/config/app_config.h"
#include "app/settings/activity.h"
#include "app/settings/settings_commands.h"
#include "app/settings/update.h"
#include "app/tray/status_menu.h"
#include "app/tray/lightweight.h"
#include "app/window/app_menu.h"
#include "app/texts.h"
#include "app/wiring.h"
#include "core/fs/file_ops.h"
#include "core/store/texts.h"

namespace velmoran::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kGuardRecoveryWait = 60s;
constexpr auto kGuardRecoveryPoll = 50ms;

// A file step's failure: the system's words, or the file layer's own text, as they are.
core::Message io_failure(const core::IoError& error) { return core::Message::verbatim(error.to_string()); }

[[nodiscard]] Result<fs::path> resolve_data_dir(const SetupOptions& options) {
  if (!options.data_dir) return fail(texts::data_dir_unresolved());
  return *options.data_dir;
}

// True while a core guard holds kernel-guard-recovery.lock (its recovery runs).
bool guard_recovery_running(const fs::path& data_dir) {
  int fd = ::open((data_dir / "kernel-guard-recovery.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

[[nodiscard]] std::expected<InstanceLock, core::IoError> lock_with_guard_wait(const fs::path& data_dir,
                                                                              platform::Clock& clock) {
  const auto deadline = clock.monotonic() + kGuardRecoveryWait;
  for (;;) {
    auto lock = acquire_instance_lock(data_dir);
    if (lock) return lock;
    if (lock.error().kind != core::IoErrorKind::WouldBlock) return lock;
    if (!guard_recovery_running(data_dir) || clock.monotonic() >= deadline) break;
    clock.sleep_for(kGuardRecoveryPoll);
  }
  return acquire_instance_lock(data_dir);
}

// Start-up (the store, the first render, the window's first page and the UI's first commands)
// frees several MiB that the allocator keeps in its heaps for reuse, and an idle application would
// hold them for good. A while after the first page (the UI's first commands have been answered by
// then) the free pages of every heap go back to the system, once.
constexpr auto kStartupMemoryRelease = 5s;

void release_startup_memory(platform::Clock& clock) {
  try {
    platform::background_threads().spawn([&clock](std::stop_token stop) {
      clock.sleep_for(kStartupMemoryRelease, stop);
      if (!stop.stop_requested()) ::malloc_trim(0);
    });
  } catch (const std::system_error&) {
    // Without a thread the pages stay in the heaps; nothing else depends on it.
  }
}

// A background thread of the process, joined when the event loop has ended.
void spawn_background(std::function<void(std::stop_token)> body) {
  platform::background_threads().spawn(std::move(body));
}

void publish_guard_result(const notifications::Publisher& notices, const fs::path& data_dir) {
  const fs::path path = data_dir / "kernel-guard-result.json";
  // One notice: anything longer is not the guard's and is not read.
  auto text = core::fs::read_file_at_most(path, 64 * 1024);
  if (!text) return;
  auto notice = core::notices::parse_notice(*text);
  if (!notice) return;  // kept for the next start
  notices.publish(std::move(*notice));
  std::error_code ec;
  fs::remove(path, ec);
}

void publish_recovery_notice(const notifications::Publisher& notices, const fs::path& data_dir,
                             const core::StoreRecovery& recovery) {
  auto n = core::notices::new_notice(core::notices::NoticeKind::Warning, "store.recovered", "store-recovery");
  n.title_key = "store.recovered";
  n.description = localized(recovery.message());
  n.details = fmt::format("source={}\nquarantined={}", recovery.source,
                          recovery.quarantined ? (data_dir / *recovery.quarantined).string() : std::string("none"));
  notices.publish(std::move(n));
}

// The opening, or a save later, moved a file or a link out of the snapshot folder's place: the user
// learns where it is.
void publish_moved_snapshot_entry_notice(const notifications::Publisher& notices, const fs::path& data_dir,
                                         const std::string& name) {
  auto n =
      core::notices::new_notice(core::notices::NoticeKind::Warning, "store.snapshotsMovedAside", "store-snapshots");
  n.title = localized(core::texts::snapshot_entry_moved_title());
  n.description = localized(core::texts::snapshot_entry_moved(name));
  n.details = (data_dir / name).string();
  notices.publish(std::move(n));
}

std::atomic<bool> g_watchdog_started{false};

// Development builds only: every probe endpoint of the guard and the diagnosis under one origin of
// the test's own loopback server, so that runs of the real application never reach outside hosts.
constexpr const char* kProbeOriginVariable = "VELMORAN_PROBE_ORIGIN";
void apply_probe_origin() {
  const char* origin = std::getenv(kProbeOriginVariable);
  if (!origin || !*origin) return;
#ifdef VELMORAN_RELEASE
  platform::log::warn("{} is ignored in release builds", kProbeOriginVariable);
#else
  const std::string base(origin);
  guard::set_probe_targets({{base + "/cn1/generate_204", base + "/cn2/generate_204"},
                            {base + "/g1/generate_204", base + "/g2/generate_204"}});
  diagnose::set_diagnosis_probe_url(base + "/generate_204");
  tray::set_baseline_probe_urls({base + "/baseline1/generate_204", base + "/baseline2/"});
  engine::set_tun_probe_urls({base + "/tun1/", base + "/tun2/"});
#endif
}

// The wiring setup works with: the entry's, or one registered with the shell for its lifetime.
Wiring& wiring_for(platform::Shell& app, const SetupOptions& options) {
  if (options.wiring) return *options.wiring;
  app.manage(std::make_unique<Wiring>(app, *options.clock));
  return *app.state<Wiring>();
}

// The notice center first, so that every later notice finds it; a page that reloaded, crashed or
// closed loses its live stream subscriptions, since it can no longer unsubscribe them.
notifications::Publisher open_notice_center(platform::Shell& app, Wiring& wiring, platform::Clock& clock,
                                            bool start_loop) {
  app.manage(std::make_unique<core::notices::Notifications>(notifications::notice_clock_from(clock)));
  notifications::Context& notice_center = wiring.attach_notice_center(*app.state<core::notices::Notifications>());
  app.set_window_event_handler([&notice_center, &wiring](const platform::WindowEvent& event) {
    notifications::notices_window_event(notice_center, event);
    if (event.kind != platform::WindowEvent::Kind::CloseRequested)
      if (auto* link = wiring.link()) link->streams().drop_window_subscribers(event.label);
  });
  if (start_loop) wiring.start_notice_center_loop();
  return wiring.notices();
}

// The data directory, resolved once: the legacy directory moves into place before anything else
// touches it, and the directory is private.
[[nodiscard]] Result<fs::path> prepare_data_dir(const SetupOptions& options) {
  auto resolved = resolve_data_dir(options);
  if (!resolved) return resolved;
  (void)migrate_legacy_data_dir(*resolved);  // the migration writes its own line
  if (auto r = core::fs::ensure_private_dir(*resolved); !r) return fail(io_failure(r.error()));
  return resolved;
}

// A second launch hands its arguments over through the instance socket, served once the lock is held.
void serve_second_launches(platform::Shell& app, Wiring& wiring, platform::SingleInstanceServer& server,
                           const fs::path& data_dir) {
  app.set_second_launch_handler([&wiring](const std::vector<std::string>& args, const std::string& cwd) {
    wiring.deep_links().single_instance_callback(wiring.main_window(), args, cwd);
  });
  auto hand_over = [&app](std::vector<std::string> args, std::string cwd) {
    app.deliver_second_launch(std::move(args), std::move(cwd));
  };
  if (auto r = server.start(data_dir / platform::kInstanceSocketName, hand_over); !r)
    platform::log::warn("single instance: {}", r.error());
}

// The previous guard session is over and app.pid names this process.
[[nodiscard]] Result<void> record_running_instance(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / "kernel-guard-session.json", ec);
  if (auto r = core::fs::write_file_atomic(data_dir / "app.pid", std::to_string(::getpid())); !r)
    return fail(io_failure(r.error()));
  return {};
}

// Private modes on what earlier versions left open, no temporary files of killed writes, and the
// logs that only grow cut to their tail.
void tidy_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  (void)core::fs::ensure_private_dir(data_dir);
  fs::remove(data_dir / "node-quality.json", ec);
  enforce_private_modes(data_dir);
  remove_leftover_temp_files(data_dir);
  tighten_single_files(data_dir);
  (void)trim_log_tail(data_dir / "webview.log");
  (void)trim_log_tail(data_dir / "panic.log");
  (void)trim_log_tail(data_dir / "runtime" / "core-decision.log");
}

// The store, in the language it names; what its opening repaired or moved aside is told to the user.
[[nodiscard]] Result<core::Store> open_store_and_report(const notifications::Publisher& notices,
                                                        const fs::path& data_dir) {
  auto store = core::open_store(data_dir);
  if (!store) return fail(texts::open_store_failed(store.error().message()));
  set_message_language(store->schema.ui.lang);
  for (const auto& skipped : store->skipped_snapshots)
    platform::log::warn("store: snapshot entry {} passed over: {}", skipped.name, skipped.error.to_string());
  if (store->recovery) publish_recovery_notice(notices, data_dir, *store->recovery);
  if (store->moved_snapshot_entry) publish_moved_snapshot_entry_notice(notices, data_dir, *store->moved_snapshot_entry);
  return std::move(*store);
}

// The stored theme, also when it follows the system and the system changes its mind.
void apply_stored_theme(platform::Shell& app, Wiring& wiring, const core::Store& store, bool follow_system) {
  if (app.has_window(window::kMainWindowLabel))
    window::apply_window_theme(app, window::kMainWindowLabel, store.schema.ui.theme);
  if (follow_system) wiring.main_window().follow_system_theme();
}

std::shared_ptr<engine::CoreManager> create_engine_supervisor(Wiring& wiring, const core::Store& store,
                                                              const fs::path& data_dir, platform::Clock& clock) {
  auto engine_path =
      engine::mihomo_executable(engine::engine_executable_for(engine::stored_engine_text(store), data_dir), data_dir);
  engine::SupervisorEnv env;
  env.clock = &clock;
  env.threads = &platform::background_threads();
  env.host = &wiring.engine_host();  // the automatic restart after a crash starts through it
  auto manager = engine::core_manager_new(engine_path.value_or(fs::path()), data_dir / "runtime", env);
  engine::set_core_status_callback(manager, wiring.core_status_callback());
  return manager;
}

// The system proxy's controller; a script that a killed instance left running ends before anything
// here reads the services.
std::unique_ptr<sysproxy::SysproxyController> open_system_proxy(const fs::path& data_dir, const core::Store& store) {
  auto sysproxy = std::make_unique<sysproxy::SysproxyController>(data_dir / "sysproxy-journal.json");
  sysproxy::normalize_bypass_at_start(*sysproxy, store.schema.engine.proxy_bypass);
  sysproxy::set_sysproxy_script_lock(sysproxy::script_lock_path(*sysproxy));
  sysproxy::wait_for_running_scripts(sysproxy::networksetup_deadlines().script);
  return sysproxy;
}

// An engine left by a light quit is adopted, with the system proxy it ran under and the TUN state
// it really has; the stored TUN flag follows the engine.
[[nodiscard]] Result<void> adopt_previous_engine(const std::shared_ptr<engine::CoreManager>& manager,
                                                 sysproxy::SysproxyController& sysproxy, core::Store& store,
                                                 platform::Clock& clock) {
  platform::log::info("adopted detached core from previous lightweight session");
  if (auto port = sysproxy::restore_sysproxy_state_from_journal(sysproxy))
    platform::log::info("system proxy state restored :{}", *port);
  auto endpoint = engine::controller_endpoint_snapshot(manager);
  if (!engine::binary_name_is(engine::engine_binary_path(manager), "mihomo") || !endpoint) return {};
  auto tun = engine::read_core_tun_enabled(endpoint->port, endpoint->secret, clock);
  if (!tun) {
    platform::log::warn("could not reconcile adopted TUN state; keeping saved preference");
    return {};
  }
  if (!tun->has_value() || **tun == store.schema.engine.tun_enable) return {};
  store.schema.engine.tun_enable = **tun;
  if (auto r = core::save_store(store); !r) return fail(r.error().message());
  return {};
}

// Without an engine to adopt, what the last one left behind is cleaned up: its log, the system
// proxy it set, a TUN flag no engine serves and the proxies TUN set aside.
[[nodiscard]] Result<void> clean_up_after_previous_engine(engine::CoreManager& manager,
                                                          sysproxy::SysproxyController& sysproxy, core::Store& store,
                                                          const notifications::Publisher& notices) {
  engine::trim_core_stdio_log_at_start(manager);
  if (auto recovered = sysproxy::recover_stale_sysproxy_at_start(sysproxy); !recovered) {
    // The journal stays for a retry: the user learns that the settings were not put back.
    sysproxy::publish_tun_notice(notices, "sysproxy-core-recovery", "sysproxy.restoreFailed",
                                 localized(recovered.error()));
  } else if (*recovered) {
    platform::log::info("recovered stale system proxy from previous session");
  }
  if (store.schema.engine.tun_enable) {
    store.schema.engine.tun_enable = false;
    if (auto r = core::save_store(store); !r) return fail(r.error().message());
    platform::log::info("cleared stale TUN flag: no running core was adopted");
  }
  // Only without an adopted engine: an adopted one may still capture, and the proxies it set aside
  // stay aside (with their journal) until TUN goes off or the application exits.
  if (auto r = sysproxy::restore_tun_proxy_journal_locked(sysproxy); !r)
    platform::log::error("could not restore system proxy after stale TUN: {}", localized(r.error()));
  return {};
}

// The network guard's watchdog (once per process), its network watch and the automatic
// subscription updates.
void start_watchers(platform::Shell& app, Wiring& wiring) {
  apply_probe_origin();
  if (!g_watchdog_started.exchange(true))
    spawn_background([&wiring](std::stop_token stop) { guard::run_health_watchdog(wiring.guard_context(), stop); });
  network::start_network_change_sources(
      app, [&wiring](std::shared_ptr<network::NetworkChangeChannel> channel, std::stop_token stop) {
        auto source = guard::make_netlink_change_source();
        guard::run_network_watch(wiring.guard_context(), channel, *source, stop);
      });
  spawn_background([&wiring](std::stop_token stop) { wiring.run_auto_update_scheduler(stop); });
  app.listen("deep-link://new-url",
             [&wiring](const std::string& payload) { wiring.deep_links().on_deep_link_event(payload); });
}

// The status-menu helper loads the same desktop libraries as the window's web process: started
// beside it, the two held each other up and the window's first frame came later. It starts once the
// main window's first page has loaded, and at once when no window is there to wait for.
[[nodiscard]] Result<void> install_status_menu(platform::Shell& app, Wiring& wiring, const SetupOptions& options,
                                               platform::Clock& clock) {
  auto install = [&wiring, helper = options.status_menu_helper] { return wiring.status_menu()->install(helper); };
  const bool waiting = app.after_first_page(window::kMainWindowLabel, [install, &clock] {
    if (auto r = install(); !r) platform::log::error("could not install the status menu: {}", localized(r.error()));
    release_startup_memory(clock);
  });
  if (waiting) return {};
  if (auto r = install(); !r) return r;
  release_startup_memory(clock);
  return {};
}

void install_app_menu(platform::Shell& app, Wiring& wiring, AppState& state) {
  const std::string lang = state.store->read([](const core::Store& s) { return s.schema.ui.lang; });
  auto open_settings = [&wiring] { wiring.main_window().present_main_window("settings"); };
  if (auto r = window::build_app_menu(app, lang, "Velmoran", open_settings); !r)
    platform::log::error("{}", localized(r.error()));
}

// The engine-bound streams, when an engine already runs (one adopted from a light quit).
void start_engine_streams(Wiring& wiring) {
  if (auto* link = wiring.link()) link->streams().follow_engine();
}

// Log pruning, the update check and the activity report.
void start_periodic_tasks(Wiring& wiring, AppState& state, platform::Clock& clock) {
  auto retention = [&state]() -> std::optional<std::uint32_t> {
    return state.store->read([](const core::Store& s) { return s.schema.logs.retention_days; });
  };
  spawn_background([retention, logs = state.data_dir / "logs", &clock](std::stop_token stop) {
    log_prune_loop(retention, logs, clock, stop);
  });
  spawn_background([&clock](std::stop_token stop) { settings::update_check_loop(clock, stop); });
  settings::ActivityConfig activity{settings::metrics_endpoint(), {}, "linux"};
  if (auto c = config::load_packaged_config()) activity.version = c->version;
  spawn_background([&state, &host = wiring.activity_host(), activity, &clock](std::stop_token stop) {
    settings::send_activity_report(*state.activity, host, activity, clock, stop);
  });
}

// A quit from the desktop goes through the exit flow, which may hold it while the exit work runs.
void install_quit_handling(platform::Shell& app, Wiring& wiring, AppState& state) {
  lifecycle::QuitDelegate::Hooks quit;
  quit.exit_phase = [&wiring] { return wiring.run_events().exit_phase(); };
  quit.reset_exit_phase = [&state] { state.phase.cancel_exit(); };
  quit.start_exit_preparation = [&wiring]() -> lifecycle::PreparationHandle {
    lifecycle::ExitFlow* flow = wiring.exit_flow();
    return flow ? flow->start_exit_preparation(std::nullopt) : nullptr;
  };
  if (auto r = lifecycle::install_quit_delegate(app, std::move(quit)); !r)
    platform::log::error("{}", localized(r.error()));
}

}  // namespace

[[nodiscard]] Result<void> setup_app(platform::Shell& app, const SetupOptions& options) {
  platform::Clock& clock = *options.clock;
  Wiring& wiring = wiring_for(app, options);
  // The start-up may ask for administrator rights (an engine left running as root); the threads it
  // starts may not.
  const platform::UserActionScope start_up;
  try {
    const notifications::Publisher notices = open_notice_center(app, wiring, clock, options.start_background);
    auto data_dir = prepare_data_dir(options);
    if (!data_dir) return fail(std::move(data_dir.error()));

    // Held from here on: every early return below releases it with `lock` going out of scope, and
    // the application state owns it once registered.
    auto lock = lock_with_guard_wait(*data_dir, clock);
    if (!lock) return fail(io_failure(lock.error()));
    if (options.single_instance) serve_second_launches(app, wiring, *options.single_instance, *data_dir);
    if (auto r = record_running_instance(*data_dir); !r) return r;
    tidy_data_dir(*data_dir);
    // The core guard agent of a light quit is not needed while the application runs.
    lifecycle::unregister_guard_agent();
    publish_guard_result(notices, *data_dir);

    auto store = open_store_and_report(notices, *data_dir);
    if (!store) return fail(std::move(store.error()));
    apply_stored_theme(app, wiring, *store, options.start_background);
    auto manager = create_engine_supervisor(wiring, *store, *data_dir, clock);
    auto sysproxy = open_system_proxy(*data_dir, *store);
    auto previous_engine = engine::adopt_running_core(manager, &wiring.engine_host())
                               ? adopt_previous_engine(manager, *sysproxy, *store, clock)
                               : clean_up_after_previous_engine(*manager, *sysproxy, *store, notices);
    if (!previous_engine) return previous_engine;

    manage_app_state(app, std::make_unique<AppState>(std::move(*lock), std::move(*store), std::move(manager),
                                                     std::move(sysproxy), *data_dir, &app));
    AppState& state = *app_state_lookup(app);
    state.store->on_snapshot_entry_moved([notices, dir = *data_dir](const std::string& name) {
      publish_moved_snapshot_entry_notice(notices, dir, name);
    });
    wiring.attach_state(state);
    if (!options.start_background) return {};

    start_watchers(app, wiring);
    if (auto r = install_status_menu(app, wiring, options, clock); !r) return r;
    install_app_menu(app, wiring, state);
    start_engine_streams(wiring);
    start_periodic_tasks(wiring, state, clock);
    wiring.status_menu()->spawn_proxy_groups_refresh(false);
    install_quit_handling(app, wiring, state);
    return {};
  } catch (const std::system_error&) {
    return fail(texts::thread_not_spawned());
  }
}

}  // namespace velmoran::app
