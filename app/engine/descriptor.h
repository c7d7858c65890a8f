#pragma once
// The identity of the engine process started last, in runtime/core-descriptor.json, so that a later
// instance of the application, the stop path and the core guard can find, verify, adopt or stop an
// engine this instance no longer holds as a child. One compact JSON object, keys in alphabetical
// order, mode 0600, written atomically.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/language/result.h"

namespace velmoran::app::engine {

class CoreManager;
struct RunningSnapshot;
struct StatusCell;

struct CoreDescriptor {
  std::uint16_t port = 0;
  std::string secret;
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> binary_path;
  std::optional<std::string> config;
  // The engine process's start time in the system's ticks (`platform::process_start_ticks`), which
  // with the pid and `binary_path` tells the engine from a later process that got its pid. Missing
  // in descriptors of earlier versions.
  std::optional<std::uint64_t> start_ticks = std::nullopt;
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
// What the descriptor of a running engine says, taken from the status cell under the status lock:
// its text (the whole configuration) is built and written after the lock, so that no reader of the
// status waits for the file.
struct DescriptorRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string secret;
  std::filesystem::path binary;
  std::optional<std::uint64_t> start_ticks = std::nullopt;
  // What the engine runs (its configuration text and the profile it was rendered from); none when
  // unknown.
  std::shared_ptr<const RunningSnapshot> running;
};
// The record of the engine process the cell holds now (child or external) with its controller;
// none without one. The caller holds the status lock.
std::optional<DescriptorRecord> descriptor_record_locked(const CoreManager& manager, const StatusCell& cell);
// Writes the descriptor of the engine just started or changed. The caller holds the manager's
// descriptor lock (not the status lock), which orders the file's writes and removals. The failure
// is the I/O error's own words.
[[nodiscard]] Result<> write_core_descriptor(CoreManager& manager, const DescriptorRecord& record);
// Writes the descriptor of the engine the cell holds now when `wanted`, asked under the status lock,
// accepts the cell: the record is read under the status lock and the file written after it, under
// the descriptor lock. Answers whether it was written (false: no engine, or not wanted); the
// failure is the write's.
[[nodiscard]] Result<bool> persist_descriptor_if(CoreManager& manager,
                                                 const std::function<bool(const StatusCell&)>& wanted);
// Removes the descriptor under the manager's descriptor lock; the failure, if any, is answered for
// callers that ignore it.
std::error_code remove_core_descriptor(CoreManager& manager);
// The descriptor in the runtime directory; none when it is missing, unreadable or not valid.
std::optional<CoreDescriptor> read_core_descriptor(const std::filesystem::path& runtime_dir);
// Parses a descriptor text: one object; port, secret and pid required; binary_path and config may
// be missing or null, and so may profile_id, profile_revision and start_ticks; unknown keys ignored;
// a key given twice or a value of the wrong type refused.
std::optional<CoreDescriptor> parse_core_descriptor(std::string_view text);
// Removes a file; the failure, if any, is answered for callers that ignore it.
std::error_code remove_file_at(const std::filesystem::path& path);

}  // namespace velmoran::app::engine
