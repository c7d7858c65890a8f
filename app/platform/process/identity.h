#pragma once
// Who a pid is: its executable and the moment it started. A pid alone can be reused by another
// program once its process ends; the pair (start time, executable) cannot, so it is what a check
// compares before anything private goes to a process known only by its pid. The Linux form reads
// /proc; another system supplies the same three functions.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmoran::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  std::filesystem::path executable;  // canonical
  std::uint64_t start_ticks = 0;     // the system's own start-time count, stable across exec
  bool operator==(const ProcessIdentity&) const = default;
};

// The pid's start time in the system's clock ticks since boot; none when the process is gone or unreadable.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The pid's executable as the kernel reports it; none when it cannot be read or was deleted.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// The identity of the pid now; none when either part cannot be read.
std::optional<ProcessIdentity> process_identity(pid_t pid);
// Whether the pid is still that process: same start time and same executable (canonical forms).
bool process_is(const ProcessIdentity& expected);
// Whether that process still lives: the pid runs (not a zombie) with the same start time. Unlike
// process_is it does not look at the executable, which an update may have moved aside while the
// process runs on: for a process that was identified once, a pid with the same start time is it.
bool process_lives(const ProcessIdentity& expected);

}  // namespace velmoran::platform
