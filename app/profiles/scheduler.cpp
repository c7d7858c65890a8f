/*
 * Keeps the failure count and next attempt time of automatic updates in a map behind one mutex.
 * Lookups hand out copies, so no caller holds a reference into the map after the lock is released.
 */
#include "app/profiles/scheduler.h"

#include <algorithm>
#include <limits>

namespace velmoran::app::profiles {

std::optional<UpdateStatusEntry> UpdateStatusTable::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void UpdateStatusTable::record_failure(const std::string& key, std::uint64_t now) {
  std::lock_guard lock(mu_);
  UpdateStatusEntry& e = entries_[key];
  const std::uint32_t before = e.failures;
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  // The first failure waits 900 s, the second 1800 s, the fifth 14400 s; the sixth would be 28800
  // s and is cut to 21600 s. Capping the shift keeps it from overflowing at large counts.
  const std::uint64_t delay = std::min<std::uint64_t>(900ULL << std::min<std::uint32_t>(before, 16), 21600);
  // Near the top of the range the time sticks at the maximum instead of wrapping round to an early
  // one.
  e.next_attempt =
      now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max() : now + delay;
}

void UpdateStatusTable::set(const std::string& key, UpdateStatusEntry entry) {
  std::lock_guard lock(mu_);
  entries_[key] = entry;
}

void UpdateStatusTable::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void UpdateStatusTable::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

UpdateStatusTable& update_status_table() {
  static UpdateStatusTable table;
  return table;
}

void subscription_scheduler(std::stop_token) {}

}  // namespace velmoran::app::profiles
