#pragma once
// The application's updates: the update state that the UI and the status menu show, the pending
// update that a check found, the downloaded and verified archive, and the routines around them:
// the check (at start and every six hours while switched on, and on request), the download (one at
// a time, progress into the state, one notice from downloading to ready or failed) and the install
// (a private backup of the installed tree, the verified archive swapped in, the exit handed over
// and the application restarted into the new tree). The three slots are process-wide; the
// application is reached through the host it installs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/platform/clock/clock.h"
#include "app/settings/updater.h"
#include "app/state/events.h"
#include "core/notices/notice.h"

namespace velmoran::app::settings {

struct UpdateState {
  std::string version;
  std::optional<std::string> notes;
  bool downloaded = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;  // received, announced total (0: none)
  bool operator==(const UpdateState&) const = default;
};
// {"version":..,"notes":..,"downloaded":..,"progress":[r,t]|null}, or null for none.
std::string update_state_json(const std::optional<UpdateState>& state);

// What the update machinery asks of the application.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The page's update://state, the update notices and the status menu's rebuild.
  virtual state::Events& events() = 0;
  // The mixed port when the engine runs (the check goes through it), else none.
  virtual std::optional<std::uint16_t> engine_proxy_port() = 0;
  // The stored switches (auto_check, auto_download); none before the application state exists.
  virtual std::optional<std::pair<bool, bool>> update_switches() = 0;
  // The path of the running executable; the installed tree is its directory.
  [[nodiscard]] virtual Result<std::filesystem::path> executable_path() = 0;
  virtual std::filesystem::path data_dir() = 0;
  // Whether the engine can be handed over to the restarted application (no change yet).
  [[nodiscard]] virtual Result<> check_handoff() = 0;
  // Moves the application into its exit for the update (engine handed over); on success the exit
  // is under way and cannot be cancelled any more.
  [[nodiscard]] virtual Result<> request_exit_for_update() = 0;
  // Asks the event loop to end and the application to start again from the executable path.
  virtual void request_restart() = 0;
};

// The packaged updater settings and the host; the check and download take them from here.
struct UpdaterSetup {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::string platform = platform_key();
  std::chrono::milliseconds check_limit{std::chrono::seconds(20)};
  std::optional<std::filesystem::path> trust_roots;  // none: the system's
};
void install_update_host(UpdateHost* host, UpdaterSetup setup);

// Update state slot.
std::optional<UpdateState> read_update_state();
void publish_update_state(std::optional<UpdateState> state);

// One check; the newer version found, none, or the failure (texts::check_timeout when the time ran out).
[[nodiscard]] Result<std::optional<std::string>> check_for_update(bool download, bool notify);
// The check thread: 30 s after start, then every six hours while the switch is on.
void update_check_loop(platform::Clock& clock, std::stop_token stop);

// One download of the pending update on the calling thread; at most one runs at a time.
[[nodiscard]] Result<> download_pending_update();
// The thread bodies around it (the command's, with its redacted log line, and the automatic one).
void update_download_task();

// The install; on success the exit is under way and the restart has been asked for.
[[nodiscard]] Result<> update_install();

// Puts the backup copy of the installed tree back at `install_dir` (swapped with what lies there, or
// moved into place when nothing does).
[[nodiscard]] Result<> restore_previous_app(const std::filesystem::path& backup_copy,
                                            const std::filesystem::path& install_dir,
                                            const std::filesystem::path& relative_executable);

// For tests: empties the three slots and forgets the host.
void reset_update_slots_for_test();
bool downloaded_update_present();

}  // namespace velmoran::app::settings
