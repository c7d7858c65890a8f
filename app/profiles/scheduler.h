#pragma once
// The status table of failed automatic updates: read by the profile commands, filled and cleared
// by the automatic updates (auto_update.h).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::app::profiles {

// A profile (by id) or rule set whose automatic update failed: how many times in a row, and when
// the next attempt is due (Unix seconds).
struct UpdateStatusEntry {
  std::uint32_t failures = 0;
  std::uint64_t next_attempt = 0;
  bool operator==(const UpdateStatusEntry&) const = default;
};

class UpdateStatusTable {
 public:
  std::optional<UpdateStatusEntry> find(std::string_view key) const;
  // The entry of a failed automatic update: one failure more (stopping at the largest count), the
  // next attempt 900 s x 2^min(earlier failures, 16) after `now`, at most 21600 s.
  void record_failure(const std::string& key, std::uint64_t now);
  void set(const std::string& key, UpdateStatusEntry entry);
  // Removes the key's entry; nothing when there is none.
  void forget(std::string_view key);
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, UpdateStatusEntry, std::less<>> entries_;
};

// The table's key of a rule set, also the source of its notices.
inline std::string rule_set_status_key(std::string_view id) { return "ruleset:" + std::string(id); }

// The process-wide table.
UpdateStatusTable& update_status_table();

}  // namespace velmoran::app::profiles
