// test-label: json
#include "core/json/value.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmoran::core::json {
namespace {

// The ordered JSON type matters here: extra keeps its keys as they were read, so "z" stays ahead
// of "y" when the record is written back.
struct WithExtra {
  std::string id;
  nlohmann::ordered_json extra;
};

TEST(JsonValue, FreeFormValuesKeepTheirOrderRules) {
  // The key "b" comes twice, and its second value is the largest 64-bit unsigned integer, which a
  // signed or floating path would change.
  const std::string text = R"({"b":1,"a":[-1,2.5,"x\n",null,true,{}],"b":18446744073709551615})";
  Reader byte_order(text);
  nlohmann::json sorted;
  ASSERT_TRUE(read_any(byte_order, sorted).has_value());
  Writer compact(Layout::Compact);
  write_any(compact, sorted);
  EXPECT_EQ(compact.str(), R"({"a":[-1,2.5,"x\n",null,true,{}],"b":18446744073709551615})");

  Reader doc_order(text);
  // A repeated key keeps its first place but takes the later value, so "b" still leads, with
  // 18446744073709551615 and not 1.
  nlohmann::ordered_json ordered;
  ASSERT_TRUE(read_any(doc_order, ordered).has_value());
  Writer pretty(Layout::Pretty);
  write_any(pretty, ordered);
  EXPECT_EQ(pretty.str(),
            "{\n  \"b\": 18446744073709551615,\n  \"a\": [\n    -1,\n    2.5,\n    \"x\\n\",\n    null,\n"
            "    true,\n    {}\n  ]\n}");
}

TEST(JsonValue, FieldOfARecordWithTheReadersErrors) {
  auto rec = Record<WithExtra>("WithExtra")
                 .required("id", &WithExtra::id)
                 .defaulted("extra", &WithExtra::extra, nlohmann::ordered_json::object());
  auto ok = rec.parse(R"({"id":"a","extra":{"z":1,"y":[]}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(rec.to_text(*ok, Layout::Compact), R"({"id":"a","extra":{"z":1,"y":[]}})");
  // An absent extra takes its default, and the default is written out too.
  EXPECT_EQ(rec.to_text(*rec.parse(R"({"id":"a"})"), Layout::Compact), R"({"id":"a","extra":{}})");

  // Column 27 is the '}' right after the comma, where another element is due.
  auto bad = rec.parse(R"({"id":"a","extra":{"z":[1,}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "expected value at line 1 column 27");
  // The text ends after 18 characters, and the error points at the last one.
  auto eof = rec.parse(R"({"id":"a","extra":)");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().to_string(), "EOF while parsing a value at line 1 column 18");
}

}  // namespace
}  // namespace velmoran::core::json
