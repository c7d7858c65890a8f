#pragma once
// The store's files in the private data directory: store.json, the rolling copies in
// snapshots/store-<n>.json, and quarantined unreadable files store.json.corrupt-<n>
// (n: wall-clock nanoseconds since the Unix epoch).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/store_schema.h"

namespace velmoran::core {

inline constexpr std::string_view kStoreFileName = "store.json";
inline constexpr std::string_view kSnapshotDirName = "snapshots";
inline constexpr std::string_view kQuarantinePrefix = "store.json.corrupt-";
// An entry in the place of the snapshot directory that is no directory is moved aside as
// "snapshots.corrupt-<n>" (n as in the quarantine name), kept for the user.
inline constexpr std::string_view kMovedSnapshotEntryPrefix = "snapshots.corrupt-";
// How many earlier versions of store.json, and how many quarantined copies, are kept.
inline constexpr std::size_t kKeptSnapshots = 5;
inline constexpr std::size_t kKeptQuarantined = 5;

// The record of a recovery at opening.
struct StoreRecovery {
  std::string source;                      // "snapshot:<file name>" or "default"
  std::optional<std::string> quarantined;  // file name of the quarantined store file
  // What the user is told: restored from a snapshot, or started with defaults.
  Message message() const;
  bool operator==(const StoreRecovery&) const = default;
};

// A part of the snapshot directory that the opening passed over: the entry's name ("snapshots"
// for the directory itself) and why.
struct SkippedSnapshot {
  std::string name;
  IoError error;
};

struct Store {
  std::filesystem::path path;  // store.json; the snapshot directory sits beside it
  StoreSchema schema;
  std::optional<StoreRecovery> recovery;  // only on the live store, after a recovery
  // What the opening could not use of the snapshot directory; the store opens all the same.
  std::vector<SkippedSnapshot> skipped_snapshots = {};
  // The name the opening, or a later save of this Store, gave the entry that stood in the place of
  // the snapshot directory and was no directory (a file, a symbolic link), which it moved aside so
  // that saves can make the directory.
  std::optional<std::string> moved_snapshot_entry = std::nullopt;
};

// "store-<digits>.json"; "store.json.corrupt-..." (valid UTF-8).
bool is_snapshot_name(std::string_view name);
bool is_quarantine_name(std::string_view name);

// Opens the store of a data directory, removing the temporary files of atomic writes whose
// writer is gone from it and from the snapshot directory, and recovering an unreadable store.json
// from the newest readable snapshot (or the default document) after moving it aside. A newer
// schema is refused and nothing is touched. Whatever the snapshot directory holds never stops the
// opening: a file or a link in its place is moved aside (`moved_snapshot_entry`), and what cannot be
// used is passed over and listed in `skipped_snapshots`.
[[nodiscard]] std::expected<Store, CoreError> open_store(const std::filesystem::path& data_dir);

// Writes the document to store.json, first keeping the current file as a new snapshot (a hard
// link to it where the file system allows, else a copy) and pruning the snapshots to the newest
// five. A file or a link that stands where the snapshot directory belongs is moved aside first, as
// the opening does, and its new name set in `moved_snapshot_entry`.
[[nodiscard]] std::expected<void, CoreError> save_store(Store& store);

// The regular snapshot files beside `store_path`, oldest first (byte order of the paths); none
// when the snapshot directory is missing or something else (a file, a link) stands in its place.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, CoreError> list_snapshots(
    const std::filesystem::path& store_path);

// The document of one listed snapshot, by exact file name; "Snapshot not found" otherwise.
[[nodiscard]] std::expected<StoreSchema, CoreError> load_snapshot(const std::filesystem::path& store_path,
                                                                  std::string_view name);

}  // namespace velmoran::core
