#include "app/seams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/platform/alloc/capped_alloc.h"
#include "app/data/hygiene.h"
#include "app/message_language.h"
#include "app/platform/clock/clock.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "app/data/private_files.h"
#include "app/lifecycle/run_events.h"
#include "app/script_worker/script_worker.h"
#include "app/data/text_util.h"
#include "core/notices/publish.h"

namespace velmoran::app::seams {

using nlohmann::json;

namespace {

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string not_available(const char* what) { return fmt::format("{} is not available yet", what); }

}  // namespace

// ---- Engine supervisor ----------------------------------------------------------------------

void append_core_decision_log(const fs::path& runtime_dir, const std::string& text) {
  auto fd = open_regular_file_nofollow(runtime_dir / "core-decision.log", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)write_all_fd(*fd, fmt::format("{} {}\n", unix_ms_now(), text));
  ::close(*fd);
}

std::string CoreStatus::to_json() const {
  static const char* names[] = {"Stopped", "Starting", "Running", "Crashed"};
  json j = json::object();
  j["state"] = names[static_cast<int>(state)];
  if (state == State::Crashed) j["message"] = message;
  return j.dump();
}

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir) {
  auto m = std::make_shared<CoreManager>();
  m->binary = std::move(binary);
  m->runtime_dir = std::move(runtime_dir);
  return m;
}

void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, std::function<void(const CoreStatus&)> cb) {
  std::lock_guard lock(manager->mu);
  manager->status_callback = std::move(cb);
}

std::optional<fs::path> sidecar_binary_lookup(const std::string& name, const fs::path& base) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / name;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  auto in_base = base / "binaries" / name;
  if (fs::is_regular_file(in_base, ec)) return in_base;
  return std::nullopt;
}

std::optional<fs::path> engine_executable_for(const fs::path& data_dir, const std::string& engine) {
  return sidecar_binary_lookup(engine == "singbox" ? "sing-box" : "mihomo", data_dir);
}

std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& path, const fs::path& data_dir) {
  if (path) return path;
  if (const char* env = std::getenv("VELMORAN_MIHOMO_BIN"); env && *env) {
    std::error_code ec;
    if (fs::exists(env, ec)) return fs::path(env);
  }
  if (auto m = sidecar_binary_lookup("mihomo", data_dir)) return m;
  return sidecar_binary_lookup("sing-box", data_dir);
}

fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager) {
  std::lock_guard lock(manager->mu);
  return manager->binary;
}

bool binary_name_is(const fs::path& path, const std::string& name) { return path.filename() == name; }

bool adopt_running_core(const std::shared_ptr<CoreManager>&, platform::Shell&) { return false; }

std::expected<std::optional<bool>, std::string> read_core_tun_enabled(std::uint16_t, const std::string&) {
  return std::unexpected(not_available("the engine controller"));
}

void trim_core_stdio_log_at_start(const std::shared_ptr<CoreManager>& manager) {
  std::error_code ec;
  if (fs::exists(manager->runtime_dir / "core-descriptor.json", ec)) return;
  (void)trim_log_tail(manager->runtime_dir / "core-stdio.log");
}

// ---- Engine controller link ----------------------------------------------------------------

std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>&) {
  return std::nullopt;  // no engine runs until the supervisor exists
}

void start_tray_traffic_stream(platform::Shell&) {}
void start_stats_connections_stream(platform::Shell&) {}
void start_log_streams(platform::Shell&) {}

// ---- System proxy and TUN -------------------------------------------------------------------

std::unique_ptr<SysproxyState> new_sysproxy_state(fs::path journal_path) {
  auto s = std::make_unique<SysproxyState>();
  s->journal_path = std::move(journal_path);
  return s;
}

void normalize_bypass_at_start(SysproxyState& state, std::vector<std::string> bypass) {
  std::lock_guard lock(state.takeover_mu);
  state.bypass = std::move(bypass);
}

std::expected<void, std::string> restore_system_proxy_locked(SysproxyState& state) {
  std::error_code ec;
  if (!fs::exists(state.journal_path, ec)) return {};  // nothing was taken over
  return std::unexpected(not_available("system proxy restore"));
}

std::expected<void, std::string> restore_tun_proxy_journal_locked(SysproxyState& state) {
  std::lock_guard lock(state.takeover_lock);
  return restore_tun_proxy_journal_unlocked(state);
}

std::expected<void, std::string> restore_tun_proxy_journal_unlocked(SysproxyState& state) {
  if (!tun_proxy_journal_exists(state.journal_path.parent_path())) return {};
  return std::unexpected(not_available("TUN proxy journal restore"));
}

std::expected<void, std::string> read_tun_proxy_journal_for_ui(SysproxyState& state) {
  return restore_tun_proxy_journal_unlocked(state);
}

bool tun_proxy_journal_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / "tun-proxy-journal.json", ec);
}

SysproxyStatus read_sysproxy_status(SysproxyState& state) {
  std::lock_guard lock(state.takeover_mu);
  return SysproxyStatus{state.port, state.enabled};
}

void emit_sysproxy_status(platform::Shell& app, std::optional<std::uint16_t> port, bool enabled) {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  (void)app.emit("sysproxy://status", j.dump());
}

void publish_tun_notice(platform::Shell& app, const std::string& source, const std::string& code,
                        std::optional<std::string> details) {
  using core::notices::NoticeAction;
  using core::notices::NoticeKind;
  auto n = core::notices::new_notice(details ? NoticeKind::Error : NoticeKind::Success, code, source);
  if (details) {
    n.details = std::move(*details);
    n.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  }
  core::notices::publish_notice(app.state<core::notices::Notifications>(), std::move(n));
}

std::optional<std::uint16_t> restore_sysproxy_state_from_tun_journal(SysproxyState&) { return std::nullopt; }

bool recover_stale_sysproxy_at_start(SysproxyState& state) {
  std::error_code ec;
  if (!fs::exists(state.journal_path, ec)) return false;
  auto r = restore_system_proxy_locked(state);
  if (!r) {
    std::fprintf(stderr, "sysproxy stale recovery failed: %s\n", r.error().c_str());
    return false;
  }
  return true;
}

// ---- Store ---------------------------------------------------------------------------------

std::string stored_engine_text(const core::Store& store) { return std::string(core::json_name(store.schema.engine.engine)); }

// ---- Settings, updates, activity ------------------------------------------------------------

std::unique_ptr<ActivityState> load_daily_state(const fs::path& data_dir) {
  auto s = std::make_unique<ActivityState>();
  s->path = data_dir / "activity-reporting.json";
  return s;
}

void update_check_loop(platform::Shell&) {}

std::expected<void, std::string> download_pending_update(platform::Shell&) {
  // Nothing finds or keeps an update before the updater exists, so none is ever pending.
  return std::unexpected(localized("没有待下载的更新", "No pending update to download"));
}
void send_activity_report(platform::Shell&) {}

// ---- Traffic, connection and log monitor ---------------------------------------------------

std::unique_ptr<TrafficStats> load_traffic_stats(const fs::path&) { return std::make_unique<TrafficStats>(); }

// ---- Status menu ---------------------------------------------------------------------------

std::expected<void, std::string> install_status_menu(platform::Shell&) { return {}; }
void spawn_proxy_groups_refresh(platform::Shell&, bool) {}
void refresh_tray_menu(platform::Shell&) {}  // the status menu has nothing to show yet

void enter_lightweight_mode(platform::Shell& app) {
  AppState* state = app_state_lookup(app);
  if (state && state->exit_phase.load(std::memory_order_acquire) != 0) return;
  // No engine stream runs before the controller link exists; the windows go.
  auto close = [&app] {
    (void)app.close_window("notifications");
    (void)app.close_window(kMainWindowLabel);
  };
  if (app.on_main_thread()) close();
  else if (auto r = app.dispatch_main(close); !r) std::fprintf(stderr, "lightweight mode: %s\n", r.error().c_str());
}

int run_status_menu_helper() {
  // Without a status bar the helper only keeps its protocol channel: it ends when its input ends.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// ---- Profiles and subscriptions ------------------------------------------------------------

void single_instance_callback(platform::Shell& app, const std::vector<std::string>& args, const std::string&) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("velmoran:")) {
      handle_deep_link_url(app, args[i]);
      return;
    }
  }
  present_main_window(app, std::nullopt);
}

void handle_deep_link_url(platform::Shell&, const std::string&) {}

void register_deep_link_listener(platform::Shell& app) {
  app.listen("deep-link://new-url", [&app](const std::string& payload) {
    auto j = json::parse(payload, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& u : j)
      if (u.is_string()) handle_deep_link_url(app, u.get<std::string>());
  });
}

void subscription_scheduler(platform::Shell&) {}

// ---- Network guard ---------------------------------------------------------------------------

void start_health_watchdog(platform::Shell&) {}
void start_network_change_sources(platform::Shell&) {}

// ---- Application menu and quit delegate -----------------------------------------------------

std::expected<void, std::string> build_app_menu(platform::Shell&) { return {}; }
std::expected<void, std::string> install_quit_delegate(platform::Shell&) { return {}; }

// ---- Exit flow and core guard ------------------------------------------------------------------

std::expected<void, std::string> run_launchctl(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Launchctl);
  spec.args = args;
  auto r = platform::run_process(spec, std::chrono::seconds(10));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return std::unexpected("launchctl timed out");
  if (!r->success()) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return std::unexpected(fmt::format("launchctl {} failed ({}): {}", args.empty() ? "" : args[0],
                                       r->signal ? fmt::format("signal {}", r->signal)
                                                 : fmt::format("status {}", r->exit_code),
                                       err));
  }
  return {};
}

std::optional<fs::path> guard_plist_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return std::nullopt;
  return fs::path(home) / "Library/LaunchAgents" / fmt::format("{}.plist", kGuardLabel);
}

void kernel_guard_main(int argc, char** argv) {
  if (argc < 3 || argv[2][0] != '/' || !is_valid_utf8(argv[2])) std::_Exit(2);
  // The guard loop belongs to the exit flow; without it there is nothing to guard.
  std::_Exit(0);
}

bool start_exit_preparation(platform::Shell& app, std::optional<std::int32_t> code) {
  AppState* state = app_state_lookup(app);
  if (!state) return false;
  std::uint8_t expected = 0;
  if (!state->exit_phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  try {
    std::thread([&app, state, code] {
      // The full exit (stop the engine, restore the proxy settings) belongs to the exit flow; what the
      // shell owns of it is giving up the pid file and approving the exit.
      std::error_code ec;
      fs::remove(state->data_dir / "app.pid", ec);
      state->exit_phase.store(2, std::memory_order_release);
      ExitOutcome outcome{true, {}};
      auto r = app.dispatch_main([&app, outcome, code] { deliver_exit_result(app, outcome, code); });
      if (!r) std::fprintf(stderr, "交付退出准备结果失败：%s\n", r.error().c_str());
    }).detach();
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever stop the engine or restore the proxy: the exit is blocked.
    state->exit_phase.store(0, std::memory_order_release);
    ExitOutcome outcome{false, localized(fmt::format("无法开始退出准备：{}", e.what()),
                                         fmt::format("Could not start the exit preparation: {}", e.what()))};
    deliver_exit_result(app, outcome, code);
    return false;
  }
  return true;
}

void deliver_exit_result(platform::Shell& app, ExitOutcome outcome, std::optional<std::int32_t> code) {
  AppState* state = app_state_lookup(app);
  if (outcome.approved) {
    // A pending terminate request of the system gets its answer; otherwise the process ends itself.
    if (!desktop::reply_to_terminate(true)) app.exit_now(code.value_or(0));
    return;
  }
  present_main_window(app, std::nullopt);
  desktop::reply_to_terminate(false);
  auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "app.exitBlocked", "app-exit");
  n.details = outcome.message;
  n.actions = {core::notices::NoticeAction::Diagnostics};
  core::notices::publish_notice(app.state<core::notices::Notifications>(), std::move(n));
  if (state) state->exit_phase.store(0, std::memory_order_release);
}

// ---- Config rendering and overrides ------------------------------------------------------------

void script_worker_main() { script_worker::script_worker_main(&arm_allocation_cap); }

}  // namespace velmoran::app::seams
