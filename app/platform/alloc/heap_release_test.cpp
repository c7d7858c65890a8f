// test-label: shell
#include "app/platform/alloc/heap_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

// Freed blocks that the heap cannot hand back by itself (each held in place by a small neighbour
// still in use) stay resident until the release; a heap with less free than is worth a pass is
// left alone.
TEST(HeapRelease, FreedPagesInTheMiddleOfTheHeapGoBackToTheSystem) {
  constexpr std::size_t kBlock = 32 * 1024;
  constexpr int kBlocks = 2048;  // 64 MiB
  std::vector<void*> blocks, keepers;
  for (int i = 0; i < kBlocks; ++i) {
    void* b = std::malloc(kBlock);
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, kBlock);  // resident
    blocks.push_back(b);
    keepers.push_back(std::malloc(64));
  }
  for (void* b : blocks) std::free(b);
  EXPECT_GE(velmoran::platform::free_heap_bytes(), std::size_t{kBlocks} * kBlock);
  EXPECT_FALSE(velmoran::platform::release_free_heap(std::size_t{1} << 40)) << "not worth it, yet released";
  const std::size_t before = resident_bytes();
  EXPECT_TRUE(velmoran::platform::release_free_heap());
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + std::size_t{kBlocks} * kBlock / 2, before) << before << " -> " << after;
  for (void* k : keepers) std::free(k);
}
