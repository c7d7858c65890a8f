// test-label: json
#include "core/json/writer.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace velmoran::core::json {
namespace {

// {"name": "...", "n": 0, "list": [], "map": {}, "nested": [{"a": [1, true]}, null]}
std::string sample(Layout layout) {
  Writer w(layout);
  w.begin_object();
  w.key("name");
  w.string("x");
  w.key("n");
  w.unsigned_integer(0);
  w.key("list");
  w.begin_array();
  w.end_array();
  w.key("map");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.boolean(true);
  w.end_array();
  w.end_object();
  w.null();
  w.end_array();
  w.end_object();
  return w.take();
}

TEST(JsonWriter, PrettyLayout) {
  EXPECT_EQ(sample(Layout::Pretty),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"n\": 0,\n"
            "  \"list\": [],\n"
            "  \"map\": {},\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"a\": [\n"
            "        18446744073709551615,\n"
            "        true\n"
            "      ]\n"
            "    },\n"
            "    null\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  EXPECT_EQ(sample(Layout::Compact),
            R"({"name":"x","n":0,"list":[],"map":{},"nested":[{"a":[18446744073709551615,true]},null]})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"line\nquote\"", R"("line\nquote\"")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"家 ü 🚀", "\"家 ü 🚀\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST(JsonWriter, NumberForms) {
  Writer w(Layout::Compact);
  w.begin_array();
  w.signed_integer(-42);
  w.floating(60.0);
  w.floating(0.25);
  w.floating(1e100);
  w.floating(1.5e-7);
  w.floating(0.001);
  w.floating(-0.0);
  w.floating(1e16);
  w.floating(123456789012345678.0);
  w.floating(std::numeric_limits<double>::infinity());
  w.end_array();
  EXPECT_EQ(w.str(), "[-42,60.0,0.25,1e100,1.5e-7,0.001,-0.0,1e16,1.2345678901234568e17,null]");
}

}  // namespace
}  // namespace velmoran::core::json
