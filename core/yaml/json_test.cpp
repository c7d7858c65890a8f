// test-label: yaml
#include "core/yaml/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/yaml/test_support.h"

namespace velmoran::core::yaml {
namespace {

using test_support::read_ok;

TEST(YamlToJson, ValuesKeepTheirKindsAndDocumentOrder) {
  // 18446744073709551615 lies beyond the signed range and so exercises the unsigned branch; the
  // quoted '12' must stay text.
  const Value doc = read_ok(
      "zeta: 1\n"
      "alpha: [~, true, -3, 18446744073709551615, 0.1, 1e16, .inf, -.inf, .nan, '12']\n"
      "mid: {b: 1, a: 2}\n");
  auto j = to_ordered_json(doc);
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ(
      j->dump(),
      R"({"zeta":1,"alpha":[null,true,-3,18446744073709551615,0.1,1e+16,null,null,null,"12"],"mid":{"b":1,"a":2}})");
  // Sorting reaches nested mappings too: `mid` turns from b, a into a, b.
  auto sorted = to_json(doc);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(
      sorted->dump(),
      R"({"alpha":[null,true,-3,18446744073709551615,0.1,1e+16,null,null,null,"12"],"mid":{"a":2,"b":1},"zeta":1})");
  EXPECT_TRUE((*j)["alpha"][2].is_number_integer());
  EXPECT_TRUE((*j)["alpha"][4].is_number_float());
}

TEST(YamlToJson, KeyConversions) {
  // 0x10 and 1e3 show that a key's text is made from its value: they come out as "16" and
  // "1000.0".
  auto j = to_ordered_json(read_ok("true: a\nfalse: b\n7: c\n-2: d\n1.5: e\n0x10: f\n1e3: g\ntext: h\n"));
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ(j->dump(), R"({"true":"a","false":"b","7":"c","-2":"d","1.5":"e","16":"f","1000.0":"g","text":"h"})");

  struct Refused {
    const char* doc;
    const char* message;
  } refused[] = {
      {"~: a\n", "a mapping key of kind null cannot become a JSON key"},
      {"[1]: a\n", "a mapping key of kind sequence cannot become a JSON key"},
      {"{k: 1}: a\n", "a mapping key of kind mapping cannot become a JSON key"},
      {"!t k: a\n", "a mapping key of kind tagged cannot become a JSON key"},
      {".inf: a\n", "a mapping key of .inf cannot become a JSON key"},
      {"outer: {inner: {.nan: a}}\n", "a mapping key of .nan cannot become a JSON key"},
      // The first one met, in document order, depth first.
      {"a: [!t {b: {[x]: 1}}]\nc: {~: 2}\n", "a mapping key of kind sequence cannot become a JSON key"},
      {"a: {1: ok, ~: first}\nb: {[x]: second}\n", "a mapping key of kind null cannot become a JSON key"},
  };
  // Each document goes through both conversions and the check, since all three must refuse it.
  for (const auto& r : refused) {
    const Value v = read_ok(r.doc);
    auto ordered = to_ordered_json(v);
    ASSERT_FALSE(ordered.has_value()) << r.doc;
    EXPECT_EQ(ordered.error().message, r.message);
    EXPECT_FALSE(to_json(v).has_value()) << r.doc;
    // The check without the JSON tree answers the same.
    auto checked = check_json_convertible(v);
    ASSERT_FALSE(checked.has_value()) << r.doc;
    EXPECT_EQ(checked.error().message, r.message);
  }
  // Boolean, integer and float keys pass, as does a mapping under a tag.
  EXPECT_TRUE(check_json_convertible(read_ok("true: a\n7: [{1.5: !t {k: x}}]\n")).has_value());
}

TEST(YamlToJson, TaggedValues) {
  // `!!str 5` reads as the plain string "5" with no tag left, so neither mode wraps it, while
  // `!!binary` stays a tag over its unchanged text.
  const Value doc = read_ok("a: !secret abc\nb: !!binary aGk=\nc: !list [1, 2]\nd: !!str 5\n");
  auto wrapped = to_ordered_json(doc);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->dump(), R"({"a":{"!secret":"abc"},"b":{"!!binary":"aGk="},"c":{"!list":[1,2]},"d":"5"})");
  auto through = to_ordered_json(doc, TagMode::look_through);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->dump(), R"({"a":"abc","b":"aGk=","c":[1,2],"d":"5"})");
}

TEST(JsonToYaml, ObjectsComeOutInByteOrderAndNumbersKeepTheirKind) {
  // Byte order puts "B" before "a" and "é", which starts with byte 0xC3, last. In the expected
  // text "y", "on" and "yes" are quoted because they are older boolean spellings, and "7890"
  // because it would read back as an integer.
  const auto j = nlohmann::json::parse(
      R"({"b":1,"B":2,"a":{"z":1.0,"y":[1,2.5,-7,18446744073709551615]},"é":null,"port":"7890","on":"yes"})");
  auto v = from_json(j);
  ASSERT_TRUE(v.has_value());
  auto text = write(*v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "B: 2\n"
            "a:\n"
            "  \"y\":\n"
            "    - 1\n"
            "    - 2.5\n"
            "    - -7\n"
            "    - 18446744073709551615\n"
            "  z: 1.0\n"
            "b: 1\n"
            "\"on\": \"yes\"\n"
            "port: \"7890\"\n"
            "\xC3\xA9: null\n");
  // Reading the text back gives the same JSON.
  auto again = read_json_tree(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, j);
  // nlohmann compares numbers by value, so 1 and 1.0 are equal and the comparison above would not
  // notice a float that came back as an integer.
  EXPECT_TRUE((*again)["a"]["z"].is_number_float());

  // An ordered JSON object keeps the order it was built in.
  auto ordered = from_json(nlohmann::ordered_json::parse(R"({"b":1,"a":2})"));
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->entries().front().key, Value("b"));
}

TEST(JsonToYaml, DeepOrBinaryValuesAreRefused) {
  // The innermost of 129 arrays stands at depth 128, the first depth refused.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto too_deep = from_json(nlohmann::json::parse(deep));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "nesting deeper than 128 levels");
  // Cutting one bracket from each end leaves 128 levels, the deepest nesting accepted.
  EXPECT_TRUE(from_json(nlohmann::json::parse(deep.substr(1, deep.size() - 2))).has_value());

  auto binary = from_json(nlohmann::json::binary({1, 2}));
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().message, "binary data cannot become YAML");
}

TEST(JsonTree, ReadsYamlIntoSortedTreeAndWritesItBack) {
  auto tree = read_json_tree("proxies:\n  - {name: b, port: 1}\nmode: rule\n");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->dump(), R"({"mode":"rule","proxies":[{"name":"b","port":1}]})");
  auto text = write_json_tree(*tree);
  ASSERT_TRUE(text.has_value());
  // The writer gets the sorted tree, so `mode` now precedes `proxies`, and the flow mapping comes
  // back in block form.
  EXPECT_EQ(*text, "mode: rule\nproxies:\n  - name: b\n    port: 1\n");

  auto bad = read_json_tree("a: [1\n");
  ASSERT_FALSE(bad.has_value());
  // A line above zero shows that the error came from the reader, with its position; the errors
  // made by the conversions set only a message.
  EXPECT_GT(bad.error().line, 0);
  // This text fails for another reason: a sequence as a key is refused when the tree is converted.
  EXPECT_FALSE(read_json_tree("? [1]\n: x\n").has_value());
}

}  // namespace
}  // namespace velmoran::core::yaml
