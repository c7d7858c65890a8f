// test-label: json
#include "core/json/map_codec.h"

#include <map>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace velmoran::core::json {
namespace {

// Compact output has no whitespace, so the tests can spell out the expected text byte for byte.
template <class Map>
std::string write_map(const Map& m) {
  Writer w(Layout::Compact);
  map_codec<Map>(u64_codec()).write(w, m);
  return w.take();
}

// The text must hold one object and nothing else: finish() turns anything but whitespace after it
// into an error.
template <class Map>
[[nodiscard]] JsonResult<Map> read_map(std::string_view text) {
  Reader r(text);
  Map out;
  if (auto s = map_codec<Map>(u64_codec()).read(r, out); !s) return std::unexpected(s.error());
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return out;
}

// Both containers write the same bytes: names ordered by unsigned bytes, so "\u00e9" (0xc3 0xa9)
// comes after "z".
TEST(MapCodec, OrderedAndUnorderedWriteNamesInByteOrder) {
  const std::string expected = "{\"B\":2,\"a\":1,\"z\":3,\"\xc3\xa9\":4}";
  std::map<std::string, std::uint64_t> ordered{{"z", 3}, {"\xc3\xa9", 4}, {"a", 1}, {"B", 2}};
  // A hash map promises no iteration order, so the second match shows that the codec sorts the
  // names itself.
  std::unordered_map<std::string, std::uint64_t> unordered(ordered.begin(), ordered.end());
  EXPECT_EQ(write_map(ordered), expected);
  EXPECT_EQ(write_map(unordered), expected);
}

TEST(MapCodec, ReadingKeepsLaterValueAndRefusesNonObjects) {
  // The second "a" overwrites the first, which leaves two entries and the value 3.
  auto m = read_map<std::unordered_map<std::string, std::uint64_t>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), 3u);

  // invalid_type() builds "invalid type: sequence, expected a map" here.
  auto refused = read_map<std::map<std::string, std::uint64_t>>("[1]");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("a map"), std::string::npos) << refused.error().message;

  // The value codec's own error ends the read.
  auto bad_value = read_map<std::map<std::string, std::uint64_t>>(R"({"a":"x"})");
  EXPECT_FALSE(bad_value);
}

}  // namespace
}  // namespace velmoran::core::json
