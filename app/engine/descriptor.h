#pragma once
// The identity of the engine process started last, in runtime/core-descriptor.json, so that a later
// instance of the application, the stop path and the core guard can find, verify, adopt or stop an
// engine this instance no longer holds as a child. One compact JSON object, keys in alphabetical
// order, mode 0600, written atomically.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/language/result.h"

namespace velmoran::app::engine {

class CoreManager;
struct RunningSnapshot;

struct CoreDescriptor {
  std::uint16_t port = 0;
  std::string secret;
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> binary_path;
  std::optional<std::string> config;
  // The engine process's start time in the system's ticks (`platform::process_start_ticks`), which
  // with the pid and `binary_path` tells the engine from a later process that got its pid. Missing
  // in descriptors of earlier versions.
  std::optional<std::uint64_t> start_ticks;
  // The profile and the revision of its text the configuration was rendered from; none in a
  // descriptor of an earlier version or when they were not known.
  std::optional<std::string> profile_id{};
  std::optional<std::string> profile_revision{};
  bool operator==(const CoreDescriptor&) const = default;
};

inline std::filesystem::path descriptor_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "core-descriptor.json";
}

// The file's text: {"binary_path":…,"config":…|null,"pid":…,"port":…,"profile_id":…|null,
// "profile_revision":…|null,"secret":…,"start_ticks":…|null}.
std::string descriptor_text(const CoreDescriptor& d);
// Writes the descriptor of the engine just started or changed, with the configuration text of
// `running` (what the engine runs, none when unknown) and the profile it was rendered from. The
// failure is the I/O error's own words.
[[nodiscard]] Result<> write_core_descriptor(CoreManager& manager, const RunningSnapshot* running, std::uint32_t pid,
                                             std::uint16_t port, const std::string& secret,
                                             const std::filesystem::path& binary,
                                             std::optional<std::uint64_t> start_ticks);
// The descriptor in the runtime directory; none when it is missing, unreadable or not valid.
std::optional<CoreDescriptor> read_core_descriptor(const std::filesystem::path& runtime_dir);
// Parses a descriptor text: one object; port, secret and pid required; binary_path and config may
// be missing or null, and so may profile_id, profile_revision and start_ticks; unknown keys ignored;
// a key given twice or a value of the wrong type refused.
std::optional<CoreDescriptor> parse_core_descriptor(std::string_view text);
// Removes a file; the failure, if any, is answered for callers that ignore it.
std::error_code remove_file_at(const std::filesystem::path& path);

}  // namespace velmoran::app::engine
