// test-label: text
#include "core/random/random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace velmoran::core::random {
namespace {

// Upper-case digits are refused on purpose: both UUID forms promise lower case.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Random, UuidForms) {
  // Both forms share one set. They cannot equal each other because their lengths differ, so 200
  // rounds must leave 400 entries unless a value was drawn twice.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(u[k], '-') << u;
      else
        ASSERT_TRUE(is_hex(u[k])) << u;
    }
    // The version is the first digit of byte 6, after 12 digits and two hyphens; the variant digit
    // of byte 8 follows 16 digits and three hyphens. Without hyphens they sit at 12 and 16.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);

    const std::string h = uuid_v4_hex();
    ASSERT_EQ(h.size(), 32u) << h;
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), is_hex)) << h;
    EXPECT_EQ(h[12], '4') << h;
    EXPECT_NE(std::string("89ab").find(h[16]), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(Random, TokenDrawsOnlyFromItsAlphabetAndReachesAllOfIt) {
  // With 512 even draws from two letters, the chance that one is missing is 2^-511, so the checks
  // below do not fail by bad luck in practice.
  const std::string t = token("ab", 512);
  ASSERT_EQ(t.size(), 512u);
  EXPECT_EQ(std::count(t.begin(), t.end(), 'a') + std::count(t.begin(), t.end(), 'b'), 512);
  EXPECT_NE(t.find('a'), std::string::npos);
  EXPECT_NE(t.find('b'), std::string::npos);
  const std::string an = token(kAlphanumeric, 6);
  EXPECT_EQ(an.size(), 6u);
  EXPECT_EQ(an.find_first_not_of(kAlphanumeric), std::string::npos);
}

bool failing_generator(std::span<unsigned char>) { return false; }

// Must end the process itself: if it returned, no_entropy would go on to abort and the exit code
// would not be 101.
void report_and_exit(std::string_view reason) {
  std::fprintf(stderr, "handler: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::_Exit(101);
}

TEST(RandomDeathTest, NoEntropyEndsTheProcessThroughTheHandler) {
  // Must not be empty, since fill_with returns before calling the generator when there is nothing
  // to fill.
  unsigned char b[16];
  EXPECT_DEATH(detail::fill_with(failing_generator, b), "velmoran fatal: the system has no entropy");
  // The handler is installed inside the death-test statement, which runs in a child process, so
  // the test process itself keeps none.
  EXPECT_EXIT(
      {
        set_entropy_failure_handler(report_and_exit);
        detail::fill_with(failing_generator, b);
      },
      testing::ExitedWithCode(101), "handler: the system has no entropy");
}

}  // namespace
}  // namespace velmoran::core::random
