#pragma once
// The core guard: what watches an engine left running by a light quit while the application is gone.
//
// - The handoff record `Session` in kernel-guard-session.json: the one guard instance that may act
//   (its id is also on the guard's command line) and the digests of the two files whose state it may
//   undo (sysproxy-journal.json and runtime/core-descriptor.json).
// - The launch agent that runs this executable with --kernel-guard: its property list in the user's
//   LaunchAgents folder, loaded into the GUI domain and started once through launchctl.
// - The guard process: a pass every 10 s; it stands down as soon as the application runs again or
//   the handoff no longer holds, and after two passes that find the engine gone it takes the
//   recovery lock and the instance lock, tests again and puts back the proxy settings of the
//   services that still point at the dead engine.
// - The result notice it (or a failed light quit) leaves in kernel-guard-result.json for the next
//   start, with a system notification at once.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::lifecycle {

namespace fs = std::filesystem;

inline constexpr const char* kGuardLabel = "com.norvale.velmoran.kernel-guard";
inline constexpr const char* kGuardSwitch = "--kernel-guard";
inline constexpr const char* kSessionFile = "kernel-guard-session.json";
inline constexpr const char* kResultFile = "kernel-guard-result.json";
inline constexpr const char* kRecoveryLockFile = "kernel-guard-recovery.lock";

using Digest = std::vector<std::uint8_t>;

// ---- The session record ----

struct Session {
  std::string id;
  Digest journal_hash;
  Digest descriptor_hash;
  bool english = false;
  bool operator==(const Session&) const = default;
};

// The 36-character canonical text of a UUID: lower-case hex, hyphens after digits 8, 12, 16, 20.
std::string uuid_to_string(const std::array<std::uint8_t, 16>& uuid);
// A fresh random version-4 UUID in canonical text.
Digest sha256_bytes(std::string_view bytes);

// {"id":"…","journal_hash":[…],"descriptor_hash":[…],"english":false}, compact, no line feed.
[[nodiscard]] Result<std::string> serialize_session(const Session& session);
// Keys in any order, white space, unknown keys skipped, or a four-element array in field order;
// each key exactly once; anything else gives none.
std::optional<Session> parse_session(std::string_view bytes);
std::optional<Session> read_session(const fs::path& data_dir);
std::optional<Session> session_with_id(std::optional<Session> session, std::string_view id);
// The record on disk still carries the id, and the journal and descriptor are byte for byte what
// the light quit digested (the journal still parsing as a journal).
bool session_still_matches(const Session& session, const fs::path& data_dir);
// /ui/lang of store.json is exactly "en".
bool store_language_is_english(const fs::path& data_dir);

// ---- The launch agent ----

// "{} (os error {})" for a system error.
std::string error_to_string(const std::error_code& ec);

// $HOME/Library/LaunchAgents/<label>.plist; none without a non-empty absolute HOME.
std::optional<fs::path> guard_plist_path();
// The property list's one line of XML.
std::string guard_plist_text(std::string_view program, std::string_view data_dir, std::string_view session_id,
                             std::string_view log_path);
std::string xml_escape(std::string_view text);

// One launchctl run (the tool table's launchctl) with 2 or 3 arguments, standard output and error
// to the null device, under a 5 s deadline polled every 20 ms.
[[nodiscard]] Result<> run_launchctl(const std::vector<std::string>& args,
                                     platform::Clock& clock = platform::system_clock());
// Writes the property list, empties logs/kernel-guard.log, boots out an earlier agent, then
// bootstraps and kickstarts the new one. `program` is the running executable (tests give one).
[[nodiscard]] Result<> register_guard_agent(const fs::path& data_dir, const std::string& session_id,
                                            std::optional<fs::path> program = std::nullopt);
// Boots the agent out and deletes its property list; reports nothing.
void unregister_guard_agent();

// ---- The result notice ----

// Writes kernel-guard-result.json (one notice: warning "restored" or error with the details, code
// kernel.guard, source kernel-guard, texts by `english`) and posts the system notification.
using PostNotification = std::function<void(const platform::SystemNotification&)>;
void guard_result_notice(const fs::path& data_dir, bool english, bool restored, const std::string& details,
                         const PostNotification& post);

// ---- The guard process ----

enum class CoreCheck { Alive, Gone, Undetermined };

// True when a TCP connection to 127.0.0.1:port is established within 300 ms.
bool port_accepts_connection(std::uint16_t port);
CoreCheck check_core_gone(const fs::path& data_dir, platform::Clock& clock);
// app.pid names a live process.
bool app_running(const fs::path& data_dir);
// The service's settings; with automatic proxy configuration on, its three endpoints cleared.
[[nodiscard]] Result<core::sysproxy::ServiceSnapshot> read_current_service_state(const std::string& service);

struct GuardRestore {
  int restored = 0;
  Result<> outcome;
};
GuardRestore guard_restore_system_proxy(const fs::path& data_dir);

struct GuardOptions {
  platform::Clock* clock = &platform::system_clock();
  std::chrono::milliseconds pass_interval{10000};
  // The system notification service of this process; none: notifications are only logged.
  std::shared_ptr<platform::NotificationPoster> poster;
};

// The guard with its command line (argv[0], the switch, data directory, session id); answers the
// exit status: 2 for an unusable command line, else 0.
int run_core_guard(const std::vector<std::string>& args, const GuardOptions& options);
// The --kernel-guard process mode; never returns.
[[noreturn]] void core_guard_main(int argc, char** argv, const GuardOptions& options = {});

}  // namespace velmoran::app::lifecycle
