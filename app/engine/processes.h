#pragma once
// Processes and ports of the engine: the identity proofs that come before any signal to an engine
// that is not this instance's child (its executable, its start time, and as a fallback its
// descriptor, open text file, listening port and controller secret), the verified stop of such an
// engine, the tests of the mixed port, the search for this application's leftover engines by
// executable path, the holders of a port and the privileged clean-up of a port held by one of ours.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "app/engine/status.h"
#include "app/platform/clock/clock.h"
#include "app/platform/process/identity.h"

namespace velmoran::app::engine {

namespace fs = std::filesystem;

enum class PathMatch { Same, Differs, Unknown };

// The executable of a pid as the kernel reports it (/proc/<pid>/exe); none when it cannot be read.
std::optional<fs::path> process_exe_path(pid_t pid);
// The pid's executable against the expected one, both in canonical form.
PathMatch process_path_matches(pid_t pid, const fs::path& expected);
// The pid's start time as `ps -o lstart=` prints it under LC_ALL=C (trailing line feeds removed).
std::optional<std::string> process_start_time(pid_t pid, platform::Clock& clock);
// Component-wise equality.
bool paths_equal(const fs::path& a, const fs::path& b);
// Whether the pid runs: a signal 0 is accepted or refused for permission; a zombie no longer runs.
bool pid_alive(pid_t pid);
// True when the pid no longer runs the expected executable or no longer exists.
bool external_core_gone(pid_t pid, const fs::path& expected);
// The fallback proof when the pid's executable cannot be read: the descriptor names this pid and
// executable with a secret, the pid's text file is the executable set aside by an update, the pid
// listens on the descriptor's port and the controller answers the descriptor's secret.
bool verify_core_by_descriptor(pid_t pid, const fs::path& expected, const fs::path& runtime_dir,
                               platform::Clock& clock);
// True when one line is "p<pid>".
bool pid_listens_on_port(const std::vector<std::string>& lines, pid_t pid);
// Whether the pid itself holds the TCP listening socket of the port (lsof -a -p <pid> -i TCP:<port>
// -sTCP:LISTEN). The test that comes before the controller secret is sent anywhere: a process that
// took the port of an engine that is gone, or a pid reused by another program, does not pass.
bool pid_owns_listener(pid_t pid, std::uint16_t port, platform::Clock& clock);
// The check before the controller secret is sent: the pid is still the engine process recorded
// (same start time, same executable; a reused pid fails) and it holds the port's listening socket.
bool engine_owns_listener(const platform::ProcessIdentity& engine, std::uint16_t port, platform::Clock& clock);
// The same check for an endpoint of the supervisor's snapshot; an endpoint without an owner fails.
bool endpoint_owner_verified(const bridge::ControllerEndpoint& endpoint, platform::Clock& clock);
// The identity of an engine just spawned from `binary`: its start time now, the executable it is
// exec'ing (the child may not have replaced its image yet, so /proc would still name ours).
std::optional<platform::ProcessIdentity> spawned_engine_identity(pid_t pid, const fs::path& binary);
// Whether the pid has the file mapped (lsof -a -p <pid> -d txt -Fn lists it among its text files, as
// an engine's geo database is), both in canonical form.
bool process_maps_file(pid_t pid, const fs::path& file, platform::Clock& clock);
// GET /version with the secret answers 200 within 2 s while the pid lives.
bool probe_controller_identity(const std::string& secret, std::uint16_t port, pid_t pid, platform::Clock& clock);
// The verified stop of a recorded engine that is not this instance's child: true when it is gone.
// Without an expected path nothing is ever signalled.
bool external_core_kill(pid_t pid, const std::optional<fs::path>& expected, const fs::path& runtime_dir,
                        platform::Clock& clock);
// The 17-character prefix of the directory into which an update sets the running bundle aside.
inline constexpr std::string_view kUpdaterSetAsidePrefix = "velmoranupdatetmp";

// Binds (SO_REUSEADDR), listens with a backlog of 1 and closes; the failing step's error.
[[nodiscard]] std::expected<void, std::error_code> port_bind_test(const sockaddr_in& address);
// Repeats the bind test every 100 ms until it succeeds or the limit has passed (the last error).
[[nodiscard]] std::expected<void, std::error_code> wait_port_bindable(const sockaddr_in& address, int limit_secs,
                                                                      platform::Clock& clock);
sockaddr_in ipv4_address(const char* dotted, std::uint16_t port);
// Each path that resolves to a UTF-8 canonical form, single-quoted for the shell.
std::vector<std::string> quoted_canonical_paths(const std::vector<fs::path>& paths);

// A TCP listener on the loopback address at a port the system picks, closed again; none on failure.
std::optional<std::uint16_t> free_loopback_port();
// The executables that count as this application's engines: the manager's, mihomo and sing-box
// beside the application and in every tun-binaries version directory and in the data directory,
// and (for engines installed by the download) in <data>/binaries. Sorted, without duplicates.
std::vector<fs::path> known_core_paths(const fs::path& binary, const fs::path& runtime_dir);
// Running processes whose executable is one of the paths, with that path.
std::vector<std::pair<pid_t, fs::path>> processes_with_paths(const std::vector<fs::path>& paths);
struct PortListener {
  pid_t pid = 0;
  std::string command;
};
// The processes listening on the TCP port (lsof), with their command lines (ps).
std::vector<PortListener> port_listeners(std::uint16_t port, platform::Clock& clock);
// A connect to the address (0.0.0.0 and :: read as 127.0.0.1) is accepted within 200 ms.
bool port_has_listener(const sockaddr_in& address);
// Stops, with administrator rights, the listeners of the port whose executable is one of the
// paths; true when the script stopped at least one.
bool privileged_port_cleanup(std::uint16_t port, const std::vector<fs::path>& paths, const fs::path& runtime_dir,
                             platform::Clock& clock);

// How long each run of lsof and ps may take before it is killed.
inline constexpr std::chrono::seconds kToolDeadline{10};

}  // namespace velmoran::app::engine
