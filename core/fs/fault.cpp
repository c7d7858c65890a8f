/*
 * Holds the armed faults in one mutex-guarded list, searched in arming order; an atomic flag lets
 * lookups skip the lock while nothing is armed.
 */
#include "core/fs/fault.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace velmoran::core::fs {
namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::vector<FsFault> g_faults;

}  // namespace

void arm_fs_fault(FsFault fault) {
  std::lock_guard lock(g_mutex);
  g_faults.push_back(std::move(fault));
  g_armed.store(true, std::memory_order_relaxed);
}

void disarm_fs_faults() {
  std::lock_guard lock(g_mutex);
  g_faults.clear();
  g_armed.store(false, std::memory_order_relaxed);
}

int take_fs_fault(FsOp op, const std::filesystem::path& path) {
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(g_mutex);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->op != op) continue;
    // Compared as text, without resolving links: "a/./b" matches "a/b".
    if (it->path && it->path->lexically_normal() != path.lexically_normal()) continue;
    if (it->skip > 0) {
      // The search goes on: with matching faults of skip 1 and 0, one call lowers the first to 0
      // and fires the second.
      --it->skip;
      continue;
    }
    int error = it->error;
    g_faults.erase(it);
    if (g_faults.empty()) g_armed.store(false, std::memory_order_relaxed);
    return error;
  }
  return 0;
}

}  // namespace velmoran::core::fs
