/*
 * Compares the free bytes that mallinfo2 reports with a threshold and trims the heaps from there
 * up.
 */
#include "app/platform/alloc/heap_release.h"

#include <malloc.h>

namespace velmoran::platform {

std::size_t free_heap_bytes() { return ::mallinfo2().fordblks; }

bool release_free_heap(std::size_t worth) {
  if (free_heap_bytes() < worth) return false;
  (void)::malloc_trim(0);
  return true;
}

}  // namespace velmoran::platform
