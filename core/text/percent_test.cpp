// test-label: text
#include "core/text/percent.h"

#include <gtest/gtest.h>

namespace velmoran::core::text {
namespace {

TEST(PercentDecode, Cases) {
  using E = PercentDecodeError;
  struct Case {
    const char* in;
    std::expected<std::string, E> out;
  } cases[] = {
      {"p%3Ass", "p:ss"},
      {"a+b%20c", "a+b c"},                                // "+" is left alone
      {"%e8%8a%82%E7%82%B9", "\xE8\x8A\x82\xE7\x82\xB9"},  // either case of hex digits
      {"\xE8\x8A\x82", "\xE8\x8A\x82"},                    // raw UTF-8 passes through
      {"%25", "%"},
      {"", ""},
      {"100%", std::unexpected(E::invalid_escape)},
      {"%4", std::unexpected(E::invalid_escape)},
      {"%G1", std::unexpected(E::invalid_escape)},
      {"%%41", std::unexpected(E::invalid_escape)},
      {"%FF", std::unexpected(E::not_utf8)},
      {"%E8%8A", std::unexpected(E::not_utf8)},  // a cut-off sequence
      {"%C0%AF", std::unexpected(E::not_utf8)},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmoran::core::text
