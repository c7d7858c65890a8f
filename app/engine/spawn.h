#pragma once
// A prepared start becomes an engine process (spawn), and every engine process gets one watch
// thread: readiness (the controller answers), then the exit watch with the automatic restart
// budget, and the TUN health watch when the configuration runs TUN capture.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/manager.h"
#include "app/language/result.h"

namespace velmoran::app::engine {

// --- spawn ---

// Prepares the geo data, writes config.yaml, starts the engine with its output going to
// core-stdio.log, records the child and the descriptor, and hands the process to its watch.
// `expected_child`: none for a fresh start, the watched pid for an automatic restart; spawn acts
// only while the manager still matches it. Everything is reported through the status.
void spawn_core(const std::shared_ptr<CoreManager>& manager, std::optional<pid_t> expected_child);
// The engine's arguments by its executable's file name.
std::vector<std::string> engine_args(const fs::path& binary, const fs::path& runtime_dir);
// The file exists with at least `min_size` bytes; a *metadb file also carries the MaxMind DB
// metadata marker in its last 64 KiB.
bool geo_file_is_valid(std::string_view name, const fs::path& path, std::uint64_t min_size);
// Appends "[velmoran] <line>" to <dir>/core-stdio.log; errors are ignored.
void append_core_log_line(const fs::path& dir, std::string_view line);
// Stops this data directory's leftover engines that may hold `in_use` (a geo file that cannot be
// replaced): the engine its descriptor names, and any process of one of the application's engine
// executables that has the file mapped; never the current child or this process, and each only once
// its identity is proven. Answers how many stops were verified.
std::size_t kill_leftover_cores(const fs::path& binary, const fs::path& runtime_dir, const fs::path& in_use,
                                std::optional<pid_t> current_child, platform::Clock& clock);
// Prepares the geo data files of the release table in the runtime directory; the failure of a
// required file as the message spawn reports.
[[nodiscard]] Result<> prepare_geo_files(const fs::path& binary, const fs::path& runtime_dir,
                                         std::optional<pid_t> current_child, platform::Clock& clock);
// The first n code points of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);
// 32 lower-case hexadecimal digits of a random version-4 UUID (the controller secret).

// --- readiness and exit watch ---

void readiness_watch(std::shared_ptr<CoreManager> manager, pid_t pid, std::uint16_t port, std::string secret,
                     std::stop_token stop);
// Fails a start: Crashed(message) unless a stop was requested or the child is no longer the
// expected one; the child is taken out and stopped, the descriptor removed on a verified stop.
void fail_core_start(CoreManager& manager, std::optional<pid_t> expected_child, const std::string& message);
// True when there is no child, the child has another pid, or it has exited (its status recorded).
bool core_child_exited(CoreManager& manager, pid_t pid);
// The engine's last error line in core-stdio.log, condensed to at most 200 characters.
std::optional<std::string> last_core_error_line(const fs::path& runtime_dir);
// Drops entries older than the window; false (nothing recorded) when `limit` remain, else records now.
bool restart_budget_allows(std::deque<platform::Clock::Duration>& history, int window_secs, int limit,
                           platform::Clock::Duration now);
// The mixed port when the configuration runs mihomo's TUN with auto-route on the gvisor stack.
std::optional<std::uint16_t> tun_health_port(std::string_view config);

}  // namespace velmoran::app::engine
