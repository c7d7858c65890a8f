// test-label: yaml
// Peak memory of reading hostile YAML. Every allocation of this test program goes through a
// counter of the bytes live at a time (malloc and friends, operator new included), so that a test
// can state the most a read held at once.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

extern "C" {
void* __libc_malloc(std::size_t);  // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocated(void* p) {
  if (p == nullptr) return;
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                           static_cast<std::int64_t>(::malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_freed(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  note_allocated(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  note_allocated(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  note_freed(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc keeps the old block.
  note_allocated(p != nullptr || n == 0 ? p : old);
  return p;
}
void free(void* p) {
  note_freed(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  note_allocated(p);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  *out = memalign(align, n);
  return *out == nullptr ? 12 /* ENOMEM */ : 0;
}
}

namespace velmoran::core::yaml {
namespace {

// The most bytes held at once, above what was held before, while `work` ran.
template <class F>
std::int64_t peak_bytes_of(F&& work) {
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

constexpr std::int64_t kMiB = 1 << 20;

std::string aliases_of_string(std::size_t length, int aliases) {
  std::string doc = "a: &s \"" + std::string(length, 'x') + "\"\nb: [";
  for (int i = 0; i < aliases; ++i) doc += i ? ", *s" : "*s";
  return doc + "]\n";
}

// Bound asserted for these 64 KB texts: a read holds at most the 16 MiB alias budget and 1 MiB
// besides (the parser, the text's own nodes); the JSON tree made from a read at most as much again.
constexpr std::int64_t kReadBound = 17 * kMiB;

// A 64 KB text whose aliases would expand to 256 MB: reading it, and converting it to JSON, stop at
// the alias budget.
TEST(YamlMemory, AliasAmplificationStopsAtTheByteBudget) {
  const std::string bomb = aliases_of_string(32'000, 8'000);
  ASSERT_LT(bomb.size(), 65'536u);
  bool refused = false;
  const std::int64_t read_peak = peak_bytes_of([&] { refused = !read(bomb).has_value(); });
  EXPECT_TRUE(refused);
  EXPECT_LE(read_peak, kReadBound) << read_peak / kMiB << " MiB";

  const std::int64_t json_peak = peak_bytes_of([&] { refused = !read_json_tree(bomb).has_value(); });
  EXPECT_TRUE(refused);
  EXPECT_LE(json_peak, kReadBound) << json_peak / kMiB << " MiB";
}

// Just inside the budget (400 copies of 32,000 bytes, 12.2 MiB of copies) the read succeeds, and
// the JSON tree made from it costs what the tree does.
TEST(YamlMemory, ReadAndConversionInsideTheBudgetStayProportional) {
  const std::string doc = aliases_of_string(32'000, 400);
  std::size_t items = 0;
  const std::int64_t read_peak = peak_bytes_of([&] {
    auto v = read(doc);
    if (v) items = v->find("b")->items().size();
  });
  EXPECT_EQ(items, 400u);
  EXPECT_LE(read_peak, kReadBound) << read_peak / kMiB << " MiB";

  const std::int64_t json_peak = peak_bytes_of([&] {
    auto j = read_json_tree(doc);
    if (j) items = (*j)["b"].size();
  });
  EXPECT_EQ(items, 400u);
  EXPECT_LE(json_peak, 2 * kReadBound) << json_peak / kMiB << " MiB";
}

// A flow collection at the start of a line may still turn out to be a key until it closes, and a
// parser that keeps its tokens until then holds many times the line. Read where it can be a key
// (and is refused at its colon, being longer than a key may be), it costs no more than the same
// collection read as a value, where no key can start.
TEST(YamlMemory, AFlowLineThatCouldBeAKeyCostsWhatItsTreeCosts) {
  std::string items;
  while (items.size() < (1u << 20)) items += "{n: a, p: 1}, ";
  const std::string as_key = "[" + items + "x]: v\n";
  const std::string as_value = "v: [" + items + "x]\n";
  bool refused = false, read_whole = false;
  const std::int64_t key_peak = peak_bytes_of([&] { refused = !read(as_key).has_value(); });
  const std::int64_t value_peak = peak_bytes_of([&] { read_whole = read(as_value).has_value(); });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(read_whole);
  EXPECT_LE(key_peak, value_peak + kMiB) << key_peak / kMiB << " MiB against " << value_peak / kMiB << " MiB";
}

}  // namespace
}  // namespace velmoran::core::yaml
