#pragma once
// The services that the application shell calls in subsystems that are built later. Each has the
// interface its owner will keep and the least behaviour the shell needs today; the owners replace
// them. Nothing here pretends to do more: a service that cannot act yet says so.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/shell/shell.h"
#include "core/store/store_file.h"

namespace velmoran::app {
struct AppState;
}

namespace velmoran::app::seams {

namespace fs = std::filesystem;

// ---- Engine supervisor ----------------------------------------------------------------------

// Appends "{unix ms} {text}" to core-decision.log in the runtime directory; errors are swallowed.
void append_core_decision_log(const fs::path& runtime_dir, const std::string& text);

struct CoreStatus {
  enum class State { Stopped, Starting, Running, Crashed };
  State state = State::Stopped;
  std::string message;  // Crashed only
  // {"state":"Crashed","message":...} or {"state":...}
  std::string to_json() const;
};

struct CoreManager {
  fs::path binary;
  fs::path runtime_dir;
  std::mutex mu;  // guards what follows
  CoreStatus status;
  bool has_child = false;
  bool handoff_saved = false;
  std::function<void(const CoreStatus&)> status_callback;
};

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir);
void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, std::function<void(const CoreStatus&)> cb);
std::optional<fs::path> sidecar_binary_lookup(const std::string& name, const fs::path& base);
std::optional<fs::path> engine_executable_for(const fs::path& data_dir, const std::string& engine);
std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& path, const fs::path& data_dir);
fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager);
bool binary_name_is(const fs::path& path, const std::string& name);
// Adopting an engine left by a light quit needs the engine supervisor: nothing is adopted yet.
bool adopt_running_core(const std::shared_ptr<CoreManager>& manager, platform::Shell& app);
// Whether the engine's TUN is on (none: undetermined), or an error text.
std::expected<std::optional<bool>, std::string> read_core_tun_enabled(std::uint16_t port, const std::string& secret);
// Cuts runtime/core-stdio.log to its tail when no engine descriptor exists.
void trim_core_stdio_log_at_start(const std::shared_ptr<CoreManager>& manager);

// ---- Engine controller link ----------------------------------------------------------------

struct ControllerEndpoint {
  std::uint16_t port = 0;
  std::string secret;
};
std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>& manager);

struct StreamState {
  std::mutex mu;
  std::vector<std::string> running;  // names of the running streams
};

void start_tray_traffic_stream(platform::Shell& app);
void start_stats_connections_stream(platform::Shell& app);
void start_log_streams(platform::Shell& app);

// ---- System proxy and TUN -------------------------------------------------------------------

struct SysproxyState {
  fs::path journal_path;
  std::mutex takeover_lock;  // serializes every system-proxy and TUN takeover and recovery; taken first
  std::mutex takeover_mu;    // the controller's own lock: guards enabled and port
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::mutex saved_mu;
  std::vector<std::string> saved_services;
  std::vector<std::string> bypass;
};

std::unique_ptr<SysproxyState> new_sysproxy_state(fs::path journal_path);
void normalize_bypass_at_start(SysproxyState& state, std::vector<std::string> bypass);
std::expected<void, std::string> restore_system_proxy_locked(SysproxyState& state);
std::expected<void, std::string> restore_tun_proxy_journal_locked(SysproxyState& state);
std::optional<std::uint16_t> restore_sysproxy_state_from_tun_journal(SysproxyState& state);
bool recover_stale_sysproxy_at_start(SysproxyState& state);

// The recovery of a notice's "retrySystemProxy" action. The callers hold takeover_lock, and for
// the restores also takeover_mu.
struct SysproxyStatus {
  std::optional<std::uint16_t> port;
  bool enabled = false;
};
// The port and enabled flag of the takeover, read under takeover_mu.
SysproxyStatus read_sysproxy_status(SysproxyState& state);
// Emits sysproxy://status {"enabled":..,"port":..} to every page; failures are ignored.
void emit_sysproxy_status(platform::Shell& app, std::optional<std::uint16_t> port, bool enabled);
bool tun_proxy_journal_exists(const fs::path& data_dir);
// Puts back what TUN set aside (tun-proxy-journal.json); a missing journal is success.
std::expected<void, std::string> restore_tun_proxy_journal_unlocked(SysproxyState& state);
// The same, asked for by the UI while the system proxy is off.
std::expected<void, std::string> read_tun_proxy_journal_for_ui(SysproxyState& state);
// An error notice with the details and the actions "retrySystemProxy" and "diagnostics", or a
// success notice without details, of that code and source.
void publish_tun_notice(platform::Shell& app, const std::string& source, const std::string& code,
                        std::optional<std::string> details);

// ---- Store ---------------------------------------------------------------------------------
// The store is core::Store (core/store); these read the fields the shell needs.

std::string stored_engine_text(const core::Store& store);

// ---- Settings, updates, activity ------------------------------------------------------------

struct ActivityState {
  fs::path path;
  std::mutex mu;
  bool enabled = true;
};
std::unique_ptr<ActivityState> load_daily_state(const fs::path& data_dir);
void update_check_loop(platform::Shell& app);
// Downloads the pending application update on the calling thread and reports through its own notices.
std::expected<void, std::string> download_pending_update(platform::Shell& app);
void send_activity_report(platform::Shell& app);

// ---- Traffic, connection and log monitor ---------------------------------------------------

struct TrafficStats {
  std::mutex mu;
  bool paused = false;
};
std::unique_ptr<TrafficStats> load_traffic_stats(const fs::path& data_dir);

// ---- Status menu ---------------------------------------------------------------------------

struct TrayState {
  std::vector<std::string> groups;
};
std::expected<void, std::string> install_status_menu(platform::Shell& app);
void spawn_proxy_groups_refresh(platform::Shell& app, bool flag);
// Rebuilds the status menu from the application state; takes the store lock itself.
void refresh_tray_menu(platform::Shell& app);
// Unless the application is exiting: closes the windows "notifications" and "main" and stops the
// traffic, connections and logs streams; the engine, the system proxy and the status item stay.
void enter_lightweight_mode(platform::Shell& app);
// The status-menu helper process: serves its protocol until standard input ends; answers the status.
int run_status_menu_helper();

// ---- Profiles and subscriptions ------------------------------------------------------------

void single_instance_callback(platform::Shell& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_deep_link_url(platform::Shell& app, const std::string& url);
void register_deep_link_listener(platform::Shell& app);
void subscription_scheduler(platform::Shell& app);

// ---- Network guard ---------------------------------------------------------------------------

void start_health_watchdog(platform::Shell& app);
void start_network_change_sources(platform::Shell& app);

// ---- Application menu and quit delegate -----------------------------------------------------

std::expected<void, std::string> build_app_menu(platform::Shell& app);
std::expected<void, std::string> install_quit_delegate(platform::Shell& app);

// ---- Exit flow and core guard ------------------------------------------------------------------

inline constexpr const char* kGuardLabel = "com.norvale.velmoran.kernel-guard";
std::expected<void, std::string> run_launchctl(const std::vector<std::string>& args);
std::optional<fs::path> guard_plist_path();
[[noreturn]] void kernel_guard_main(int argc, char** argv);

struct ExitOutcome {
  bool approved = false;
  std::string message;  // blocked: why
};
// Starts the exit preparation once (exit_phase 0 -> 1); answers whether a preparation was started.
bool start_exit_preparation(platform::Shell& app, std::optional<std::int32_t> code);
void deliver_exit_result(platform::Shell& app, ExitOutcome outcome, std::optional<std::int32_t> code);

// ---- Config rendering and overrides ------------------------------------------------------------

[[noreturn]] void script_worker_main();

}  // namespace velmoran::app::seams
