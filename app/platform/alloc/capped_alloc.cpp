#include "app/platform/alloc/capped_alloc.h"

#include <unistd.h>

namespace velmoran::app {

namespace {
std::atomic<std::uint8_t> g_mode{kAllocUndecided};
std::atomic<std::uint64_t> g_counter{0};
}  // namespace

std::uint8_t arm_allocation_cap() { return g_mode.exchange(kAllocCapped, std::memory_order_relaxed); }

void allocation_gate(std::size_t size) {
  std::uint8_t mode = g_mode.load(std::memory_order_relaxed);
  if (mode == kAllocUndecided) {
    // A failed swap means a concurrent arm won: the mode stays capped and this request is not counted.
    g_mode.compare_exchange_strong(mode, kAllocUncapped, std::memory_order_relaxed);
    return;
  }
  if (mode != kAllocCapped) return;
  const std::uint64_t n = size;
  if (n > kAllocationCap) ::_exit(kAllocationCapExitStatus);
  const std::uint64_t before = g_counter.fetch_add(n, std::memory_order_relaxed);
  if (before > kAllocationCap - n) ::_exit(kAllocationCapExitStatus);
}

std::uint64_t allocation_counter() { return g_counter.load(std::memory_order_relaxed); }
std::uint8_t allocation_mode() { return g_mode.load(std::memory_order_relaxed); }

}  // namespace velmoran::app
