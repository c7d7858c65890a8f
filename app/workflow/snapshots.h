#pragma once
// The store's snapshots as the user sees them, and the restore of one through the
// configuration-change transaction.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/workflow/context.h"

namespace velmoran::app::workflow {

struct ConfigSnapshotEntry {
  std::string id;        // the snapshot's file name, the restore's argument
  std::uint64_t at = 0;  // modification time, Unix seconds; 0 when unknown or before the epoch
  std::uint64_t profiles = 0;
  std::uint64_t overrides = 0;
  std::optional<std::string> active;  // the name of the snapshot's active profile
  bool operator==(const ConfigSnapshotEntry&) const = default;
};

// Newest first; snapshots that cannot be loaded are left out. The listing's error when the snapshot
// directory cannot be read.
[[nodiscard]] Result<std::vector<ConfigSnapshotEntry>> config_snapshots(Context& ctx);
std::string config_snapshots_json(const std::vector<ConfigSnapshotEntry>& entries);

// Replaces the working copy's profiles, overrides, active profile, process rules and rule sets by
// copies of the snapshot's; every other section stays.
void apply_snapshot_sections(core::StoreSchema& working, const core::StoreSchema& snapshot);

// Loads the snapshot named `id` (matched byte for byte against the listed file names) and installs
// its sections through the transaction, whose save first keeps the current store as a snapshot of
// its own, so that the restore can be undone.
[[nodiscard]] Result<void> restore_config_snapshot(Context& ctx, const std::string& id);

}  // namespace velmoran::app::workflow
