#pragma once
// Gives the allocator's free pages back to the system. After a large piece of work (the render and
// the reload of a subscription of thousands of nodes) the heaps keep what it freed for reuse,
// across every thread's heap; left alone, a long-running process holds much more than it uses.
#include <cstddef>

namespace velmoran::platform {

// Free heap memory below this is not worth a pass over the heaps.
inline constexpr std::size_t kHeapWorthReleasing = std::size_t{16} << 20;

// The bytes the heaps hold free now.
std::size_t free_heap_bytes();
// When the heaps hold at least `worth` bytes free, their free pages go back to the system; answers
// whether they were given back.
bool release_free_heap(std::size_t worth = kHeapWorthReleasing);

}  // namespace velmoran::platform
