#pragma once
// The engine supervisor's state object. One CoreManager belongs to one engine executable: the
// status of its engine process, the child it started (or the record of an engine it runs outside
// its own children), the controller endpoint of the running engine, the last configuration text
// and the callback through which every status change reaches the rest of the application. The
// application state holds the current manager in a SupervisorCell; an engine switch replaces it.
//
// Lock order: the application's transaction lock, then the routing mode's lock, then the manager's
// operation lock, then its descriptor lock, then its status lock. No manager lock is held while the
// status callback runs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "app/engine/running_config.h"
#include "app/engine/status.h"
#include "app/platform/clock/clock.h"
#include "app/platform/process/identity.h"
#include "app/platform/process/process.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::engine {

namespace fs = std::filesystem;

using StatusCallback = std::function<void(const CoreStatus&)>;

class EngineHost;

// Fixed supervision settings: the readiness deadline, the automatic-restart budget (at most
// `restart_limit` restarts within `restart_window_secs`) and whether spawn prepares the geo data.
struct SupervisionSettings {
  int readiness_timeout_secs = 120;
  int restart_window_secs = 60;
  int restart_limit = 3;
  bool prepare_geo = true;
};

// What a manager works with besides its own state: the clock every wait and deadline goes through
// and the thread group its watch threads run in (the process-wide group in the application; a
// group of their own in tests) and the application's routing mode, whose lock an automatic restart
// holds like every other start.
struct SupervisorEnv {
  platform::Clock* clock = &platform::system_clock();
  platform::ThreadGroup* threads = &platform::background_threads();
  RoutingModeCell* routing = &process_routing_mode();
  // The stop's check whether its child has exited, without waiting (none: the child's own reap). A
  // test puts one here that never sees the exit, to reach the stop that cannot be verified; the
  // reaper thread always reaps for real.
  bool (*stop_reap)(platform::Child&) = nullptr;
  // Called as a spawn begins, before the geo data and the configuration (none: nothing). A test
  // pauses an automatic restart here to change the mode while the restart is on its way.
  std::function<void()> spawn_begins = {};
  // Called as the running configuration's text is rewritten for a mode change, outside every lock
  // (none: nothing). A test holds a rewrite here to read the status and the mode meanwhile.
  std::function<void()> rewrite_begins = {};
  // Called as a file of the runtime directory that may be large is written, config.yaml by a spawn
  // and the descriptor (none: nothing). A test holds a write here to read the status meanwhile.
  std::function<void(const fs::path&)> file_write_begins = {};
  // The application around the managers: an automatic restart after a crash starts the engine
  // through it from what the store holds then (none: the restart runs the configuration the exited
  // engine ran, as a manager alone knows nothing else).
  EngineHost* host = nullptr;
};

// The pid and moment of the last SIGTERM that the TUN health watch sent.
struct TunHealthStop {
  pid_t pid = 0;
  platform::Clock::Duration at{};
};

// The moments of the automatic restarts of one start's chain, oldest first.
using RestartHistory = std::deque<platform::Clock::Duration>;

// Everything about the engine process, guarded by the manager's status lock.
struct StatusCell {
  RestartHistory restart_history;
  // An engine process that is not this manager's child: adopted, or a child whose stop was not
  // verified. Without a path it is never signalled.
  std::optional<pid_t> external_pid;
  std::optional<fs::path> external_path;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> controller_secret;
  // Who the engine process is (pid, executable, start time), recorded at spawn and at adoption.
  // It counts only while its pid is the child's or the external engine's.
  std::optional<platform::ProcessIdentity> identity;
  CoreStatus status;
  std::optional<platform::Child> child;
  std::optional<TunHealthStop> tun_health_stop;
  // The configuration text the engine was given and its value; none before the first. Replaced
  // whole (the snapshot itself is never changed), so that a reader holds the lock only to copy the
  // pointer, and no rewrite of the text runs under the lock.
  RunningSnapshotPtr running;
  bool stop_requested = false;
  bool config_error_hold = false;  // spawn does nothing while set (the safe-mode recovery runs)
  bool adopted = false;            // handed over for a light quit, or adopted at start-up
};

// Children whose stop could not be verified, reaped by the reaper thread.
class ReaperList {
 public:
  ReaperList() = default;
  // Children still waiting when the list goes away are left to the system rather than waited for.
  ~ReaperList();
  ReaperList(const ReaperList&) = delete;
  ReaperList& operator=(const ReaperList&) = delete;
  // Adds the child; true when the list was empty (no reaper polls it yet).
  bool add(platform::Child child);
  // Reaps the children that have exited; true when none is left.
  bool reap_exited();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<platform::Child> children_;
};

class SupervisorAccess;

// The manager's state is its own: the rest of the application asks and tells it through the owner
// methods below and the functions of this header, and the supervisor's own steps in this folder
// reach the status cell and its locks through manager_internal.h, which no file outside app/engine
// includes.
class CoreManager {
 public:
  CoreManager(fs::path binary, fs::path runtime, SupervisorEnv env);
  // The release of the last reference: the engine is stopped unless it was handed over or adopted.
  ~CoreManager();
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  const fs::path binary_path;  // the engine executable this manager starts; empty when none was found
  const fs::path runtime_dir;  // <data>/runtime
  const SupervisionSettings settings;
  const SupervisorEnv env;
  platform::Clock& clock() const { return *env.clock; }

  // The status of the engine process.
  CoreStatus status() const;
  // What the engine runs: the snapshot of the configuration text it was given last, with its value;
  // none before the first. A snapshot never changes once handed out: its text is read after the lock.
  RunningSnapshotPtr running() const;
  // A change of what the engine runs, made on the snapshot outside every lock (a rewrite of a large
  // configuration takes a while) and published only over the snapshot it was made from: when another
  // writer published meanwhile, the change is made again on that one. `change` answers the new
  // snapshot, or none to leave it. Answers what was published; none when there was no snapshot or
  // the change left it.
  using RunningChange = std::function<std::optional<RunningSnapshot>(const RunningSnapshot&)>;
  RunningSnapshotPtr update_running(const RunningChange& change);

 private:
  friend class SupervisorAccess;

  mutable std::mutex callback_mu_;
  std::shared_ptr<const StatusCallback> callback_;
  std::mutex operation_mu_;  // serialises starts and stops
  // Orders the writes and removals of runtime/core-descriptor.json, so that the file always ends
  // as the last of them left it. A writer takes it before the status lock (never under it), reads
  // what it writes under the status lock and writes the file after that lock: no reader of the
  // status waits for the file.
  std::mutex descriptor_mu_;
  mutable std::mutex status_mu_;
  StatusCell cell_;
  const std::shared_ptr<ReaperList> reaper_ = std::make_shared<ReaperList>();
};

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir, SupervisorEnv env = {});
// Replaces the callback; the previous one is released after the replacement.
void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, StatusCallback cb);
// Stores the status and announces it.
void set_core_status(CoreManager& manager, const CoreStatus& status);
// Calls the callback with the status only while it is still the stored one; no lock held during the call.
void notify_core_status(CoreManager& manager, const CoreStatus& status);
inline CoreStatus core_manager_status(const CoreManager& manager) { return manager.status(); }
inline CoreStatus core_manager_status(const std::shared_ptr<CoreManager>& manager) { return manager->status(); }
inline void notify_core_status(const std::shared_ptr<CoreManager>& manager, const CoreStatus& status) {
  notify_core_status(*manager, status);
}
// The configuration-error hold: set by the status fan-out as it begins the safe-mode recovery.
void hold_for_config_error(CoreManager& manager);
// The engine's pid: the child's, else the external engine's.
std::optional<pid_t> core_run_state(CoreManager& manager);
inline std::optional<std::uint32_t> core_run_state(const std::shared_ptr<CoreManager>& manager) {
  auto pid = core_run_state(*manager);
  if (!pid || *pid < 1) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}
// Whether the engine of `pid` is still the running engine of this manager.
bool core_still_running(CoreManager& manager, std::uint32_t pid);
// The external engine's path when one is recorded, else the manager's executable.
fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager);
// The main window was presented: a hand-over mark of an engine that is this manager's own child is
// cleared (the running application keeps it).
void clear_handoff_if_child(CoreManager& manager);

// The status and what the engine runs, read together: one hold of the status lock, so the value
// belongs to the engine the status describes.
struct EngineView {
  CoreStatus status;
  std::optional<RunningConfig> running;
};
EngineView engine_view(CoreManager& manager);

// The controller endpoint of the running engine (the controller client's record) with the engine's
// identity as its owner; none unless the engine is Running, that is, ready and verified: a stopped
// or crashed engine has no controller, and an engine still starting has not yet been shown to be
// the process that holds the port.
using ControllerEndpoint = bridge::ControllerEndpoint;
std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>& manager);

// True when the last component of the path is a normal file name equal to `name`.
bool binary_name_is(const fs::path& path, std::string_view name);
// The first of `name` beside the running application's executable and `name` in <data>/binaries
// that exists (following links); none when neither does.
std::optional<fs::path> sidecar_binary_lookup(const fs::path& data_dir, std::string_view name);
// The same search with the program's directory given (none: only the data directory's binaries).
std::optional<fs::path> sidecar_binary_lookup(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                              std::string_view name);
// "sing-box" for "sing-box" and "singbox", else "mihomo".
std::string core_executable_name(std::string_view engine);
// The environment variable that may name an engine's executable: VELMORAN_MIHOMO_BIN for "mihomo",
// VELMORAN_SINGBOX_BIN for "sing-box"; none for any other name.
const char* engine_override_variable(std::string_view name);
// Where an engine start finds the named engine (`core_executable_name`): the sidecar lookup, else
// the file its environment variable names, when that exists.
std::optional<fs::path> engine_executable_lookup(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                                 std::string_view name);
std::optional<fs::path> engine_executable_lookup(const fs::path& data_dir, std::string_view name);
// An engine counts as installed when the executable a start would run exists and answers its
// version probe; the engine commands, the engine settings and the start all ask this one question.
struct InstalledEngine {
  fs::path path;
  std::string version;
};
std::optional<InstalledEngine> installed_engine(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                                std::string_view name, platform::Clock& clock);
std::optional<InstalledEngine> installed_engine(const fs::path& data_dir, std::string_view name,
                                                platform::Clock& clock);

// The application state's supervisor part: a mutex around the shared handle of the current
// manager, which is replaced when the engine executable changes.
class SupervisorCell {
 public:
  explicit SupervisorCell(std::shared_ptr<CoreManager> manager) : manager_(std::move(manager)) {}
  // The current manager (a new shared reference).
  std::shared_ptr<CoreManager> current();
  void replace(std::shared_ptr<CoreManager> manager);

 private:
  std::mutex mu_;
  std::shared_ptr<CoreManager> manager_;
};

}  // namespace velmoran::app::engine
