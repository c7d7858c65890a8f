// test-label: text
#include "core/text/name_list.h"

#include <gtest/gtest.h>

namespace velmoran::core::text {
namespace {

// Counts what the list asks of its hash and its comparison.
struct Counts {
  std::size_t hashes = 0;
  std::size_t comparisons = 0;
};
Counts counts;

struct CountingHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    ++counts.hashes;
    return TextHash{}(s);
  }
};
struct CountingEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    ++counts.comparisons;
    return a == b;
  }
};

TEST(NameList, KeepsTheFirstOccurrenceInOrder) {
  NameList list{"DIRECT", "REJECT", "DIRECT"};
  EXPECT_TRUE(list.add("Proxy"));
  EXPECT_FALSE(list.add("REJECT"));
  EXPECT_FALSE(list.add(std::string("Proxy")));
  EXPECT_TRUE(list.add("proxy"));  // byte for byte: another name
  EXPECT_TRUE(list.add(""));
  EXPECT_EQ(list.names(), (std::vector<std::string>{"DIRECT", "REJECT", "Proxy", "proxy", ""}));
  EXPECT_TRUE(list.contains(""));
  EXPECT_FALSE(list.contains("PROXY"));
  EXPECT_EQ(std::move(list).take(), (std::vector<std::string>{"DIRECT", "REJECT", "Proxy", "proxy", ""}));
}

// 17,000 names, each added twice and looked up once: a list that searches what it holds for every
// name compares about 10^8 times; the hash index compares once for each name met again.
TEST(NameList, SeventeenThousandNamesCostLinearWork) {
  constexpr std::size_t kNames = 17000;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames; ++i)
    names.push_back("🇯🇵 Japan " + std::to_string(i) + " | x" + std::to_string(i % 3));
  counts = {};
  BasicNameList<CountingHash, CountingEqual> list;
  for (const auto& n : names) ASSERT_TRUE(list.add(n));
  for (const auto& n : names) ASSERT_FALSE(list.add(n));
  for (const auto& n : names) ASSERT_TRUE(list.contains(n));
  EXPECT_FALSE(list.contains("absent"));
  EXPECT_EQ(list.names(), names);
  const std::size_t operations = 3 * kNames + 1;
  EXPECT_LE(counts.comparisons, 2 * operations) << counts.comparisons;
  // Each add hashes for the look-up and again for the insertion; rehashing reuses the cached codes.
  EXPECT_LE(counts.hashes, 3 * operations) << counts.hashes;
}

}  // namespace
}  // namespace velmoran::core::text
