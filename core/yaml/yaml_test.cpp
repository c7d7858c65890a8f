// test-label: yaml
#include "core/yaml/yaml.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/yaml/test_support.h"

namespace velmoran::core::yaml {
namespace {

using test_support::read_ok;

std::string write_ok(const Value& v) {
  auto t = write(v);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return t ? std::move(*t) : std::string();
}

TEST(YamlRead, CoreSchemaTypingOfScalars) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* scalar;
    Value expected;
  } cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"nULL", Value("nULL")},
      {"true", Value(true)},
      {"True", Value(true)},
      {"TRUE", Value(true)},
      {"false", Value(false)},
      {"FALSE", Value(false)},
      {"tRUE", Value("tRUE")},
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"y", Value("y")},
      {"No", Value("No")},
      {"42", Value(42)},
      {"-17", Value(-17)},
      {"+8", Value(8)},
      {"007", Value(7)},
      {"0o17", Value(15)},
      {"0x1f", Value(31)},
      {"0xFF", Value(255)},
      {"-0x10", Value("-0x10")},
      {"0b101", Value("0b101")},
      {"1_000", Value("1_000")},
      {"0o8", Value("0o8")},
      {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {"9223372036854775808", Value(std::uint64_t{9223372036854775808u})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1.5", Value(1.5)},
      {".5", Value(0.5)},
      {"-2.", Value(-2.0)},
      {"1e3", Value(1000.0)},
      {"+1.5E-2", Value(0.015)},
      {"1e999", Value(inf)},
      {"1e-999", Value(0.0)},
      {".inf", Value(inf)},
      {"-.Inf", Value(-inf)},
      {"+.INF", Value(inf)},
      {".nan", Value(std::nan(""))},
      {".NaN", Value(std::nan(""))},
      {"-.nan", Value("-.nan")},
      {"1.2.3.4", Value("1.2.3.4")},
      {"8080-8880", Value("8080-8880")},
      {"1e", Value("1e")},
      {"'true'", Value("true")},
      {"\"12\"", Value("12")},
      {"''", Value("")},
      {"'~'", Value("~")},
      {"!!str 12", Value("12")},
      {"!!str", Value("")},
      {"!!int '7'", Value(7)},
      {"!!float 3", Value(3.0)},
      {"!!bool \"false\"", Value(false)},
      {"!!null ''", Value()},
      {"! 12", Value("12")},
      {"!custom 12", Value::tagged("!custom", Value(12))},
      {"!custom '12'", Value::tagged("!custom", Value("12"))},
      {"!!binary aGk=", Value::tagged("!!binary", Value("aGk="))},
      {"!<tag:example.com,2024:x> a", Value::tagged("!<tag:example.com,2024:x>", Value("a"))},
      {"!a%2Cb 1", Value::tagged("!a,b", Value(1))},
      {"!%21int 7", Value::tagged("!<!!int>", Value(7))},
      {"!%3Cx 7", Value::tagged("!<!<x>", Value(7))},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string("v: ") + c.scalar + "\n";
    const Value v = read_ok(doc);
    const Value* got = v.find("v");
    ASSERT_NE(got, nullptr) << doc;
    EXPECT_EQ(*got, c.expected) << doc;
  }
}

// Single-quoted scalars: "''" is one quote, also several in a row; line breaks fold.
TEST(YamlRead, SingleQuotedScalarsUnescapeAndFold) {
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {"v: 'it''s'\n", "it's"},
      {"v: 'a''''b'\n", "a''b"},
      {"v: ''''''''''''\n", "'''''"},
      {"v: ''''\n", "'"},
      {"v: ''\n", ""},
      {"v: '  lead and trail  '\n", "  lead and trail  "},
      {"v: 'one\n  two  \n   three'\n", "one two three"},
      {"v: 'one\n\n  two\n\n\n  three'\n", "one\ntwo\n\nthree"},
      {"v: 'a \t\n  \t b'\n", "a b"},
      {"v: 'crlf\r\n  next'\n", "crlf next"},
      {"v: 'end\n  '\n", "end "},
      {"v: [ 'x''y', 'z' ]\n", nullptr},
      {"'k''ey': 1\n", nullptr},
  };
  for (const auto& c : cases) {
    const Value v = read_ok(c.doc);
    if (c.expected != nullptr) {
      ASSERT_NE(v.find("v"), nullptr) << c.doc;
      EXPECT_EQ(*v.find("v"), Value(c.expected)) << c.doc;
    }
  }
  EXPECT_EQ(read_ok("v: [ 'x''y', 'z' ]\n").find("v")->items()[0], Value("x'y"));
  EXPECT_EQ(read_ok("'k''ey': 1\n").entries()[0].key, Value("k'ey"));
  EXPECT_EQ(read_ok("v: !!int '7'\n").find("v")->as_int(), 7);
}

TEST(YamlRead, BlockScalarsKeepTheirLines) {
  EXPECT_EQ(read_ok("v: |\n  x\n   a\n  b\n"), read_ok("v: \"x\\n a\\nb\\n\"\n"));
  EXPECT_EQ(read_ok("|\n x\n  a\n"), Value("x\n a\n"));
  EXPECT_EQ(read_ok(">-\n a\n b\n"), Value("a b"));
  // A block scalar that is the whole document, its header indented: its lines, each whole.
  EXPECT_EQ(read_ok(" |\n x\n  ab\n  cd\n"), Value("x\n ab\n cd\n"));
  // The last line break is kept when there is one: at the end of the text there may be none.
  EXPECT_EQ(*read_ok("a: |\n  x").find("a"), Value("x"));
  EXPECT_EQ(*read_ok("a: >\n  x\n  y").find("a"), Value("x y"));
}

TEST(YamlRead, RefusedInputNamesItsPlace) {
  struct Case {
    std::string text;
    std::string message;  // start of the message
    int line;
    int column;
  } cases[] = {
      {"a: [1, 2\nb: 3\n", "did not find expected ',' or ']' while parsing a flow sequence", 2, 2},
      {"a: b: c\n", "mapping values are not allowed in this context", 1, 5},
      {"a: 1\nb:\n  c: 2\n  c: 3\n", "duplicate key \"c\"", 4, 3},
      {"a: 1\n---\nb: 2\n", "more than one document", 2, 1},
      {"a: &x 1\nb: *y\n", "unknown anchor \"y\"", 2, 4},
      {"a: ok\nb: \xC3\x28\n", "invalid UTF-8", 2, 4},
      {std::string("a: x\nb: y\0z\n", 12), "NUL character in the text", 2, 5},
      {"v: !!int abc\n", "\"abc\" is not a valid !!int value", 1, 4},
      {"v: !!bool yes\n", "\"yes\" is not a valid !!bool value", 1, 4},
      {"v: !!map x\n", "the tag !!map cannot mark a scalar", 1, 4},
      {"v: !!str [1]\n", "the tag !!str cannot mark a sequence", 1, 4},
      {"v: !!seq {a: 1}\n", "the tag !!seq cannot mark a mapping", 1, 4},
      {"v: !<> x\n", "did not find expected tag URI while parsing a tag", 1, 6},
      {"v: !<> [x]\n", "did not find expected tag URI while parsing a tag", 1, 6},
      {"v: !%C3%A9 x\n", "a tag with a character outside ASCII", 1, 4},
      {"v: !<tag:%C3%A9> [x]\n", "a tag with a character outside ASCII", 1, 4},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_TRUE(v.error().message.starts_with(c.message)) << v.error().text();
    EXPECT_EQ(v.error().line, c.line) << v.error().text();
    EXPECT_EQ(v.error().column, c.column) << v.error().text();
    EXPECT_EQ(v.error().text(),
              v.error().message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
  }
}

// Text that YAML does not allow, or bounds, is refused with the parser's reason and position, and
// the reading ends there: no such text may take the process down with it.
TEST(YamlRead, TextsOutsideYamlAreRefusedAtTheirPlace) {
  struct Case {
    std::string text;
    std::string message;  // start of the message
    int line;
    int column;
  } cases[] = {
      // A tab where a key's indentation should be, in the middle of an explicit key.
      {"? a:\t?", "mapping keys are not allowed in this context", 1, 6},
      {"proxies: []\n? a:\t?\n", "mapping keys are not allowed in this context", 2, 6},
      {"? \x02:\t?", "control characters are not allowed (U+0002)", 1, 3},
      {"a: x\x1by\n", "control characters are not allowed (U+001B)", 1, 5},
      {"a: \"x\x7fy\"\n", "control characters are not allowed (U+007F)", 1, 6},
      // Tabs are blanks between tokens, never indentation: not on a blank line inside a mapping,
      // nor after "-".
      {"a: 1\n\t\nb: 2\n", "found a tab character that violates indentation", 2, 1},
      {"a:\n  -\tx\n", "found character that cannot start any token", 2, 4},
      // Anchor names are letters, digits, "-" and "_".
      {"a: &a.b 1\n", "did not find expected alphabetic or numeric character while scanning an anchor", 1, 6},
      // An implicit key is at most 1024 characters long and on one line.
      {"a: 1\n" + std::string(1100, 'k') + ": v\n", "could not find expected ':' while scanning a simple key", 2, 1101},
      {"{a\n: 1}\n", "did not find expected ',' or '}' while parsing a flow mapping", 2, 1},
      {": x\n", "did not find expected key while parsing a block mapping", 1, 1},
      {"%FOO bar\n---\na: 1\n", "found unknown directive name while scanning a directive", 1, 5},
      // A byte-order mark after the text's start is not a mark.
      {"a: 1\n\xEF\xBB\xBF"
       "b: 2\n",
       "did not find expected key while parsing a block mapping", 2, 2},
      // NEL (U+0085) breaks the line, so "y" stands alone on a line of its own.
      {"a: x\xC2\x85y\n", "could not find expected ':' while scanning a simple key", 3, 1},
      // An escape names a whole code point ("\U0001F600"); half of a surrogate pair is none.
      {"a: \"\\ud83d\\ude00\"\n", "found invalid Unicode character escape code while parsing a quoted scalar", 1, 7},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_TRUE(v.error().message.starts_with(c.message)) << v.error().text();
    EXPECT_EQ(v.error().line, c.line) << v.error().text();
    EXPECT_EQ(v.error().column, c.column) << v.error().text();
  }
  // The tab is fine as a blank between tokens on a line.
  EXPECT_EQ(read_ok("a:\tb\nc: 1\t# note\nd: [\t1,\t2 ]\n"), read_ok("a: b\nc: 1\nd: [1, 2]\n"));
  // An alias ends where its name does, so an alias key may touch its colon.
  EXPECT_EQ(read_ok("a: &k x\n*k: y\n"), read_ok("a: x\nx: y\n"));
  // In a flow collection a tag ends at a comma.
  EXPECT_EQ(read_ok("a: [!t,x]\n"), read_ok("a: [!t , x]\n"));
  // JSON text keeps its surrogate pairs, read as the JSON it is.
  EXPECT_EQ(*read_ok("{\"a\": \"\\ud83d\\ude00\"}").find("a"), Value("\xF0\x9F\x98\x80"));
}

TEST(YamlRead, DuplicateKeysInLargeMappings) {
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  EXPECT_TRUE(read(doc).has_value());
  auto dup = read(doc + "k7: again\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate key \"k7\" at line 41 column 1");
  // The same text under another type is another key.
  EXPECT_TRUE(read("1: a\n'1': b\ntrue: c\n'true': d\n").has_value());
  EXPECT_FALSE(read("[1]: a\n[1]: b\n").has_value());
}

// Keys of every kind are found again whether the mapping is small (compared one by one) or large
// (found through the hash index): the two ways must agree on what counts as the same key.
TEST(YamlRead, DuplicateKeysOfEveryKindAgreeInSmallAndLargeMappings) {
  struct Case {
    const char* first;
    const char* second;
    bool duplicate;
  } cases[] = {
      {"7", "0x7", true},
      {"7", "'7'", false},
      {"7", "7.0", false},
      {"-0.0", "0.0", true},
      {".nan", ".NaN", true},
      {"1e3", "1000.0", true},
      {"true", "True", true},
      {"true", "'true'", false},
      {"~", "null", true},
      {"[1, [2]]", "[1, [2]]", true},
      {"[1, 2]", "[2, 1]", false},
      {"{a: 1, b: 2}", "{a: 1, b: 2}", true},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", false},
      {"!t a", "!t a", true},
      {"!t a", "a", false},
      {"!t a", "!u a", false},
      {"!t [a]", "!t [a]", true},
      {"9223372036854775808", "9223372036854775808", true},
      {"'k'", "k", true},
  };
  for (const auto& c : cases) {
    for (int filler : {0, 40}) {
      std::string doc;
      for (int i = 0; i < filler; ++i) doc += "filler" + std::to_string(i) + ": x\n";
      doc += std::string("? ") + c.first + "\n: 1\n? " + c.second + "\n: 2\n";
      auto v = read(doc);
      EXPECT_EQ(!v.has_value(), c.duplicate) << c.first << " / " << c.second << " after " << filler << " keys";
      if (!v && c.duplicate) {
        EXPECT_TRUE(v.error().message.starts_with("duplicate key")) << v.error().text();
      }
    }
  }
}

TEST(YamlRead, EmptyAndCommentOnlyTextsAreNull) {
  // Also a view of no text at all.
  auto none = read(std::string_view());
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->is_null());
  for (const char* text : {"", "\n\n", "# nothing here\n", "---\n", "\xEF\xBB\xBF"}) {
    auto v = read(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(v->is_null()) << text;
  }
}

TEST(YamlRead, CarriageReturnLineEndingsReadLikeLineFeeds) {
  const std::string lf = "a: 1\nb:\n  - x\n  - 'y z'\nc: |\n  two\n  lines\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(read_ok(crlf), read_ok(lf));
  EXPECT_EQ(*read_ok(crlf).find("c"), Value("two\nlines\n"));
}

TEST(YamlRead, JsonTextReadsAsYaml) {
  const Value v = read_ok("{\n\t\"port\":7890,\"name\":\"HK\",\n\t\"list\":[1,\t2.5,true,null,\"x\"],\"o\":{}}\n");
  ASSERT_TRUE(v.is_mapping());
  EXPECT_EQ(v.entries()[0].key, Value("port"));  // document order
  EXPECT_EQ(*v.find("port"), Value(7890));
  Value list = Value::sequence();
  for (Value item : {Value(1), Value(2.5), Value(true), Value(), Value("x")}) list.push_back(item);
  EXPECT_EQ(*v.find("list"), list);
  EXPECT_EQ(*v.find("o"), Value::mapping());
}

TEST(YamlRead, JsonAndYamlReadingsAgree) {
  const std::string json =
      "{\"a\": 1.0, \"b\": [true, null, -0, 12, 1e2, \"\\u00e9\\n\"], \"c\": {\"d\": 18446744073709551615}}";
  // A leading comment sends the same text through the YAML parser instead of the JSON one.
  const Value from_json = read_ok(json);
  const Value from_yaml = read_ok("# same\n" + json);
  EXPECT_EQ(from_json, from_yaml);
  EXPECT_EQ(*from_json.find("a"), Value(1.0));

  for (const std::string& text : {std::string("{\"a\": 1, \"a\": 2}"), std::string("# x\n{\"a\": 1, \"a\": 2}")}) {
    auto dup = read(text);
    ASSERT_FALSE(dup.has_value()) << text;
    EXPECT_TRUE(dup.error().message.starts_with("duplicate key \"a\"")) << dup.error().text();
  }
}

TEST(YamlLimits, LongFlowLinesAreRead) {
  std::string items;
  int count = 0;
  while (items.size() < 70'000) items += fmt::format("{{name: \"n{}\", port: {}}}, ", count, count), ++count;
  items += "last";
  auto expected_list = [&] {
    Value list = Value::sequence();
    for (int i = 0; i < count; ++i) {
      Value node = Value::mapping();
      node.set("name", fmt::format("n{}", i));
      node.set("port", i);
      list.push_back(std::move(node));
    }
    list.push_back("last");
    return list;
  };
  // As a value, where no key can start, and where a line opens with it: the same list.
  struct Case {
    std::string text;
    std::string path;  // where the list is
  } cases[] = {
      {"a: [" + items + "]\n", "a"},
      {"a:\n  [" + items + "]   # the nodes\n", "a"},
      {"a:\n  - [" + items + "]\n  - x\n", "a.0"},
      {"x: 1\nb:\n  - {k: [" + items + "]}\n", "b.0.k"},
      {"[" + items + "]\n", ""},
      {"\xEF\xBB\xBF# c\n? [" + items + "]\n: v\n", "?"},
  };
  for (const auto& c : cases) {
    auto doc = read(c.text);
    ASSERT_TRUE(doc.has_value()) << c.path << ": " << doc.error().text();
    const Value* at = &*doc;
    if (c.path == "?") {
      ASSERT_TRUE(at->is_mapping());
      EXPECT_EQ(at->entries()[0].key, expected_list());
      EXPECT_EQ(at->entries()[0].value, Value("v"));
      continue;
    }
    std::string_view path = c.path;
    while (!path.empty()) {
      const std::size_t dot = path.find('.');
      const std::string_view part = path.substr(0, dot);
      at = part == "0" ? &at->items()[0] : at->find(part);
      ASSERT_NE(at, nullptr) << c.path;
      path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    if (c.path == "b.0.k") {
      EXPECT_EQ(*at, expected_list());
    } else {
      EXPECT_EQ(*at, expected_list()) << c.path;
    }
  }
  // A long collection keeps every rule: duplicate keys, depth, its errors' places.
  auto dup = read("a:\n  - {k: 1, k: 2, pad: [" + items + "]}\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate key \"k\" at line 2 column 12");
  // As an implicit key it is longer than the 1024 characters a key may have: the colon after it
  // finds no key.
  auto key = read("[" + items + "]: value\n");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(),
            fmt::format("mapping values are not allowed in this context at line 1 column {}", items.size() + 3));
  // The same size is fine as JSON, across lines, or without flow content.
  std::string json_items;
  while (json_items.size() < 70'000) json_items += "\"item\",";
  EXPECT_TRUE(read("{\"a\": [" + json_items + "\"end\"]}").has_value());
  std::string lines;
  while (lines.size() < 70'000) lines += "  item,\n";
  EXPECT_TRUE(read("a: [\n" + lines + "  ]\n").has_value());
  EXPECT_TRUE(read("a: " + std::string(100'000, 'x') + " [not flow]\n").has_value());
  EXPECT_TRUE(read("a: '" + items + "[quoted]'\n").has_value());
}

TEST(YamlLimits, NestingCountsBlockAndFlowLevelsTogether) {
  // 100 block levels, then a long flow collection 30 levels deep on its own line: 130 in all.
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(i * 2, ' ') + "k:\n";
  std::string deep = std::string(30, '[') + std::string(5000, 'x') + std::string(30, ']');
  auto doc = read(text + std::string(200, ' ') + deep + "\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().message.starts_with("nesting deeper than 128 levels")) << doc.error().text();
  std::string shallow = std::string(20, '[') + std::string(5000, 'x') + std::string(20, ']');
  EXPECT_TRUE(read(text + std::string(200, ' ') + shallow + "\n").has_value());
}

TEST(YamlRead, ByteOrderMarksAmongTheLeadingBlankLinesAreMarks) {
  for (const std::string text : {"\n\n\xEF\xBB\xBFproxies: []\n", "  \n\xEF\xBB\xBF\xEF\xBB\xBF\n\nproxies: []\n",
                                 "\xEF\xBB\xBF\n\xEF\xBB\xBF{\"proxies\": []}"}) {
    auto doc = read(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    ASSERT_TRUE(doc->is_mapping());
    EXPECT_EQ(doc->entries()[0].key, Value("proxies"));
  }
  // Inside the content a mark is content.
  auto inside = read("a: \"x\xEF\xBB\xBFy\"\n");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside->find("a"), Value("x\xEF\xBB\xBFy"));
}

TEST(YamlRead, AnchorsExpand) {
  const Value v = read_ok("list: &l [a, b]\nagain: *l\n");
  EXPECT_EQ(*v.find("again"), *v.find("list"));
  // A later anchor of the same name replaces the earlier one.
  const Value r = read_ok("a: &x 1\nb: &x 2\nc: *x\n");
  EXPECT_EQ(*r.find("c"), Value(2));
}

// Merge keys are expanded as the engine's reader does, so every later step sees what the engine
// will see. Each case: a document whose "m" is the mapping under test, and "m" written back.
TEST(YamlRead, MergeKeysExpand) {
  const std::string anchors = "a: &a {x: 1, v: 1}\nb: &b {v: 2, z: 2}\n";
  struct Case {
    const char* name;
    std::string m;
    const char* expected;
  } cases[] = {
      {"one merge", "m: {<<: *a}", "x: 1\nv: 1\n"},
      {"own keys win, before or after the merge", "m: {x: 0, <<: *a, v: 3}", "x: 0\nv: 3\n"},
      {"earlier merges win over later", "m: {<<: [*a, *b]}", "x: 1\nv: 1\nz: 2\n"},
      {"the order of the list decides", "m: {<<: [*b, *a]}", "v: 2\nz: 2\nx: 1\n"},
      {"merged keys take the merge key's place", "m: {k: 0, <<: *b, w: 0}", "k: 0\nv: 2\nz: 2\nw: 0\n"},
      {"an inline mapping merges", "m: {<<: {q: 1}, r: 2}", "q: 1\nr: 2\n"},
      {"block form", "m:\n  <<: *a\n  x: 5", "v: 1\nx: 5\n"},
      {"tagged !!merge", "m: {!!merge <<: *a}", "x: 1\nv: 1\n"},
      {"a quoted key is text", "m: {\"<<\": 1}", "\"<<\": 1\n"},
      {"nested anchors merge their own merges first", "c: &c {<<: *a, x: 9}\nm: {<<: *c, w: 1}", "v: 1\nx: 9\nw: 1\n"},
  };
  for (const auto& c : cases) {
    const Value v = read_ok(anchors + c.m + "\n");
    ASSERT_NE(v.find("m"), nullptr) << c.name;
    EXPECT_EQ(write_ok(*v.find("m")), c.expected) << c.name;
  }

  // A merge inside a list entry, as in a profile's listeners.
  const Value l = read_ok(
      "base: &h {listen: 0.0.0.0, port: 7000}\n"
      "listeners:\n"
      "  - name: in\n"
      "    <<: *h\n"
      "    type: socks\n");
  EXPECT_EQ(write_ok(l.find("listeners")->items()[0]), "name: in\nlisten: \"0.0.0.0\"\nport: 7000\ntype: socks\n");
}

TEST(YamlRead, MergeKeysRefusals) {
  const std::string anchors = "a: &a {x: 1}\ns: &s scalar\n";
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"m: {<<: *s}", "map merge requires a mapping or a list of mappings"},
      {"m: {<<: 5}", "map merge requires a mapping or a list of mappings"},
      {"m: {<<: }", "map merge requires a mapping or a list of mappings"},
      {"m: {<<: [*a, [1]]}", "map merge requires a mapping or a list of mappings"},
      {"m: {<<: [*a, *s]}", "map merge requires a mapping or a list of mappings"},
      {"m: {<<: *a, <<: *a}", "duplicate key \"<<\""},
  };
  for (const auto& c : cases) {
    auto v = read(anchors + c.doc + "\n");
    ASSERT_FALSE(v.has_value()) << c.doc;
    EXPECT_EQ(v.error().message, c.message) << c.doc;
    EXPECT_EQ(v.error().line, 3) << c.doc;
  }
  // What a merge takes in comes through aliases, so the alias budget counts it: five merges of
  // a mapping of ten entries copy 5 x 21 nodes.
  std::string doc = "a: &a {";
  for (int i = 0; i < 10; ++i) doc += fmt::format("{}k{}: v", i ? ", " : "", i);
  doc += "}\n";
  for (int i = 0; i < 5; ++i) doc += fmt::format("m{}: {{<<: *a}}\n", i);
  EXPECT_TRUE(read(doc, ReadLimits{.max_alias_nodes = 200}).has_value());
  auto v = read(doc, ReadLimits{.max_alias_nodes = 100});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "aliases expand to more than 100 nodes");
}

std::string nested(int depth, bool flow) {
  std::string s;
  if (flow) {
    s.append(static_cast<std::size_t>(depth), '[');
    s.append(static_cast<std::size_t>(depth), ']');
  } else {
    for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  }
  return s;
}

TEST(YamlLimits, NestingBeyond128LevelsIsRefused) {
  EXPECT_TRUE(read(nested(128, true)).has_value());
  // Block form: 128 mappings, the innermost holding a null.
  EXPECT_TRUE(read(nested(128, false)).has_value());
  for (bool flow : {true, false}) {
    auto deep = read(nested(129, flow));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
  }
  // A million open brackets are refused at the 129th without building anything deeper.
  auto huge = read(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "nesting deeper than 128 levels at line 1 column 129");
}

// Aliases of one long string: each costs the string again, so the node count alone does not
// bound the tree. The byte budget grows with the text: max(16 MiB, 8 x its length).
TEST(YamlLimits, AliasesOfLongStringsAreBoundedInBytes) {
  auto aliases_of_string = [](std::size_t length, int aliases) {
    std::string doc = "a: &s \"" + std::string(length, 'x') + "\"\nb: [";
    for (int i = 0; i < aliases; ++i) doc += i ? ", *s" : "*s";
    return doc + "]\n";
  };
  // 56 KB of text asking for 256 MB.
  auto refused = read(aliases_of_string(32'000, 8'000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message == "aliases expand to more than 16777216 bytes") << refused.error().text();
  EXPECT_GT(refused.error().line, 0);
  // The same shape within the budget reads whole.
  auto inside = read(aliases_of_string(32'000, 400));
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  EXPECT_EQ(inside->find("b")->items().size(), 400u);
  EXPECT_EQ(*inside->find("b")->items().back().as_string(), std::string(32'000, 'x'));

  // The budget follows the text's length above the floor.
  EXPECT_EQ(alias_byte_budget(ReadLimits{}, 1000), 16u << 20);
  EXPECT_EQ(alias_byte_budget(ReadLimits{}, 4u << 20), 32u << 20);
  const ReadLimits small{.alias_bytes_floor = 0, .alias_bytes_per_input_byte = 8};
  const std::string doc = aliases_of_string(100, 3);  // 3 copies and the anchor: ~560 bytes
  EXPECT_TRUE(read(doc, small).has_value()) << doc.size();
  const ReadLimits smaller{.alias_bytes_floor = 0, .alias_bytes_per_input_byte = 1};
  auto over = read(doc, smaller);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "aliases expand to more than " + std::to_string(doc.size()) + " bytes");
  // Nested anchors copy their subtree once each, and pay for it.
  std::string nested_anchors = "v: &a0\n";
  for (std::size_t i = 1; i < 100; ++i) nested_anchors += std::string(2 * i, ' ') + "- &a" + std::to_string(i) + "\n";
  nested_anchors += std::string(200, ' ') + "- " + std::string(300'000, 'y') + "\n";
  auto nested = read(nested_anchors);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().message.starts_with("aliases expand to more than")) << nested.error().text();
}

TEST(YamlLimits, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  auto v = read(bomb);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().message.starts_with("aliases expand to more than")) << v.error().text();

  // The budget is a limit the caller may set; a small document stays well inside the default.
  const std::string small = "a: &a [1, 2, 3]\nb: [*a, *a, *a]\n";
  EXPECT_TRUE(read(small).has_value());
  EXPECT_FALSE(read(small, ReadLimits{.max_depth = 128, .max_alias_nodes = 10}).has_value());
}

TEST(YamlWrite, BlockStyleLayout) {
  Value doc = read_ok(
      "name: HK 01\n"
      "port: 443\n"
      "empty: {}\n"
      "none: []\n"
      "nested:\n"
      "  list:\n"
      "  - a\n"
      "  - k: 1\n"
      "    m: [x, z]\n"
      "  - [p, [q]]\n"
      "tagged: !custom {a: 1}\n"
      "scalar: !custom 12\n");
  EXPECT_EQ(write_ok(doc),
            "name: HK 01\n"
            "port: 443\n"
            "empty: {}\n"
            "none: []\n"
            "nested:\n"
            "  list:\n"
            "    - a\n"
            "    - k: 1\n"
            "      m:\n"
            "        - x\n"
            "        - z\n"
            "    - - p\n"
            "      - - q\n"
            "tagged: !custom\n"
            "  a: 1\n"
            "scalar: !custom 12\n");
}

TEST(YamlWrite, StringsThatWouldRetypeAreQuoted) {
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"DOMAIN-SUFFIX,google.com,Proxy", "DOMAIN-SUFFIX,google.com,Proxy"},
      {"节点选择", "节点选择"},
      {"MATCH,节点选择", "MATCH,节点选择"},
      {"a:b#c", "a:b#c"},
      {"true", "\"true\""},
      {"Null", "\"Null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"off", "\"off\""},
      {"y", "\"y\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {".inf", "\".inf\""},
      {"0x1F", "\"0x1F\""},
      {"1.2.3.4", "\"1.2.3.4\""},
      {"-a", "\"-a\""},
      {"*x", "\"*x\""},
      {"!x", "\"!x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a:", "\"a:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\slash\n", "\"quote\\\"back\\\\slash\\n\""},
      {"nel\xC2\x85", "\"nel\\N\""},
      {"ls\xE2\x80\xA8", "\"ls\\L\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\uFEFFbom\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7F", "\"del\\x7F\""},
      {"a[1]", "\"a[1]\""},
      {"x,{y", "\"x,{y\""},
      {"a]b}", "a]b}"},
  };
  for (const auto& c : cases) {
    Value doc = Value::mapping();
    doc.set("k", Value(c.in));
    const std::string text = write_ok(doc);
    EXPECT_EQ(text, std::string("k: ") + c.written + "\n") << c.in;
    EXPECT_EQ(read_ok(text), doc) << text;
  }
}

TEST(YamlWrite, EveryValueReadsBackAsItself) {
  Value doc = Value::mapping();
  doc.set("ints", read_ok("[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]"));
  Value floats = Value::sequence();
  for (double d : {1.0, -0.0, 0.1, 1e16, 2.5e-8, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")})
    floats.push_back(Value(d));
  doc.set("floats", floats);
  doc.set_entry(Value(), Value("null key"));
  doc.set_entry(Value(7), Value("int key"));
  doc.set_entry(Value(true), Value("bool key"));
  doc.set_entry(read_ok("[a, b]"), Value("sequence key"));
  doc.set_entry(read_ok("{x: 1}"), read_ok("{y: [1, {z: 2}]}"));
  doc.set_entry(Value(std::string(1200, 'k')), Value("long key"));
  doc.set_entry(Value::tagged("!t", Value("tagged key")), Value::tagged("!!binary", Value("aGk=")));
  doc.set("tagged seq", Value::tagged("!set", read_ok("[1, 2]")));
  doc.set("tagged empty", Value::tagged("!e", Value::mapping()));
  // Tag characters that a shorthand tag cannot hold are percent-encoded; a local tag that begins
  // with "!!" is kept apart from the core tag of the same name.
  for (const char* tag : {"!a b", "!{x}", "!-.Inf,$", "!a%b", "!!str#", "!<!!int>", "!<tag:x,2024:{y}>", "!!"})
    doc.set(std::string("odd tag ") + tag, Value::tagged(tag, Value(7)));
  doc.set("nested", read_ok("[[[]], [{}], [[1, [2]]], {a: {b: {c: [d]}}}]"));
  doc.set("emoji", Value("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK"));

  const std::string text = write_ok(doc);
  const Value back = read_ok(text);
  EXPECT_EQ(back, doc) << text;
  EXPECT_EQ(write_ok(back), text);

  // Top-level forms.
  for (const Value& top : {Value(1.0), Value("plain"), Value("yes"), Value::sequence(),
                           Value::tagged("!top", read_ok("{a: 1}")), read_ok("[1, [2]]")}) {
    const std::string t = write_ok(top);
    EXPECT_EQ(read_ok(t), top) << t;
  }
}

// Keys that are collections, holding collection keys themselves, are written in flow form and
// read back as the same document, again and again.
TEST(YamlWrite, CollectionKeysRoundTrip) {
  const char* docs[] = {
      "{[a]: b}: c\n",
      "? {? {x: [1, {y: z}]} : v, k: [p, q]}\n: deep\n",
      "? [[a, b], {c: d}]\n: 1\n? !t {[e]: f}\n: 2\n? !t [g]\n: 3\n",
      "? [\"comma, inside\", \"[brackets]\", \"{braces}\", \"a: b\", \"#x\", '', null, -0.0, .nan, !c 1]\n: 4\n",
      "? [[], {}, !e [], {k: []}]\n: 5\n",
      "list:\n  - ? {a: 1}\n    : nested in a sequence\n",
      "? {\"b 2:? b 2\": \"c:?\"}\n: 6\n",
  };
  for (const char* text : docs) {
    const Value first = read_ok(text);
    const std::string written = write_ok(first);
    const Value second = read_ok(written);
    EXPECT_EQ(second, first) << text << "\nwritten as\n" << written;
    EXPECT_EQ(write_ok(second), written) << text;
  }
  EXPECT_EQ(write_ok(read_ok("{[a]: b}: c\n")), "? {[a]: b}\n: c\n");

  // A key longer than an implicit key may be takes the explicit form inside the flow mapping.
  Value long_key = Value::mapping();
  Value long_inner = Value::mapping();
  long_inner.set(std::string(1500, 'k'), Value("v"));
  long_key.set_entry(long_inner, Value(1));
  EXPECT_EQ(read_ok(write_ok(long_key)), long_key);
  // A collection key too long for one line of flow content is refused, not written unreadable.
  Value huge_key = Value::mapping();
  Value long_item = Value::sequence();
  long_item.push_back(Value(std::string(70'000, 'h')));
  huge_key.set_entry(long_item, Value(1));
  auto refused = write(huge_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cannot write a collection key longer than 65536 bytes");
}

TEST(YamlWrite, RefusesWhatCannotBeWritten) {
  Value bad_text = Value::mapping();
  bad_text.set("k", Value(std::string("\xFF\xFE")));
  auto t = write(bad_text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "cannot write a string that is not UTF-8");
  EXPECT_FALSE(write(Value(std::string("ok \xC3"))).has_value());  // the quoted path checks too
  // Every ill-formed sequence is refused, at the edges of each well-formed range too, where a plain
  // string stands and where a quoted one does.
  for (const char* bad : {"\xC1\xBF", "\xC2", "\xC2\x41", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF",
                          "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x90\x80", "\x80", "\xBF"}) {
    for (const std::string& text : {"name " + std::string(bad) + " x", "1 " + std::string(bad)}) {
      auto refused = write(Value(text));
      ASSERT_FALSE(refused.has_value()) << text;
      EXPECT_EQ(refused.error().message, "cannot write a string that is not UTF-8");
    }
  }
  for (const char* good : {"\xC2\xA0", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x90\x80\x80",
                           "\xF4\x8F\xBF\xBF"}) {
    const std::string text = "name " + std::string(good) + " x";
    EXPECT_EQ(write_ok(Value(text)), text + "\n") << text;
  }

  for (const char* tag : {"custom", "!", "!<x", "!<>", "!\xC3\xA9"}) {
    auto r = write(Value::tagged(tag, Value(1)));
    ASSERT_FALSE(r.has_value()) << tag;
    EXPECT_EQ(r.error().message, std::string("cannot write the tag \"") + tag + "\"");
  }
  EXPECT_FALSE(write(Value::tagged("!a", Value::tagged("!b", Value(1)))).has_value());
}

// The check without the text refuses exactly what the writer refuses, with its first error, at any
// place of the tree: a string, a tag, a key, a collection key and its length at each depth.
TEST(YamlWrite, CheckAnswersWhatWriteAnswers) {
  const Value bad_string(std::string("ok \xC3"));
  auto mapping_of = [](Value key, Value value) {
    Value m = Value::mapping();
    m.set_entry(std::move(key), std::move(value));
    return m;
  };
  auto sequence_of = [](std::initializer_list<Value> items) {
    Value s = Value::sequence();
    for (const Value& v : items) s.push_back(v);
    return s;
  };
  // A collection key whose flow form is `size` bytes long.
  auto flow_key = [&](std::size_t size) { return sequence_of({Value(std::string(size - 2, 'h'))}); };
  const Value nested_key = mapping_of(flow_key(kMaxFlowLine - 2), Value(1));  // fits at the top only

  const Value cases[] = {
      read_ok("a: [1, {b: c}]\nd: !t {e: [f]}\n? [g, {h: i}]\n: j\n"),
      Value("plain"),
      bad_string,
      mapping_of(Value("k"), bad_string),
      mapping_of(bad_string, Value(1)),
      mapping_of(Value(std::string(1200, 'k') + "\xFF"), Value(1)),  // a long key takes the explicit form
      sequence_of({Value(1), sequence_of({bad_string})}),
      mapping_of(sequence_of({Value("x"), bad_string}), Value(1)),
      mapping_of(Value::tagged("!t", sequence_of({Value(1)})), Value(1)),
      Value::tagged("custom", Value(1)),
      Value::tagged("!a", Value::tagged("!b", Value(1))),
      mapping_of(Value("k"), Value::tagged("!<x", read_ok("[1]"))),
      mapping_of(Value::tagged("!a", Value::tagged("!b", Value(1))), Value(1)),
      mapping_of(sequence_of({Value::tagged("bad", Value(1))}), Value(1)),
      nested_key,
      sequence_of({nested_key}),
      mapping_of(Value("deeper"), sequence_of({nested_key})),
      mapping_of(flow_key(kMaxFlowLine + 1), Value(1)),
      // Of two faults the first one written is the one answered.
      sequence_of({Value::tagged("custom", Value(1)), bad_string}),
      sequence_of({bad_string, Value::tagged("custom", Value(1))}),
      mapping_of(flow_key(kMaxFlowLine + 10), bad_string),
  };
  int index = 0;
  for (const Value& v : cases) {
    auto written = write(v);
    auto checked = check_writable(v);
    ASSERT_EQ(checked.has_value(), written.has_value()) << "case " << index;
    if (!written) {
      EXPECT_EQ(checked.error().message, written.error().message) << "case " << index;
    }
    ++index;
  }
  // The table holds both outcomes, and a length that only depth makes too long.
  EXPECT_TRUE(check_writable(nested_key).has_value());
  EXPECT_FALSE(check_writable(sequence_of({nested_key})).has_value());
}

TEST(YamlOrder, DocumentOrderKeptOrSortedOnRequest) {
  Value doc = read_ok("zeta: 1\nAlpha: 2\nalpha: 3\n\xC3\xA9t\xC3\xA9: 4\n10: 5\nbeta:\n  w: 1\n  b: 2\n");
  EXPECT_EQ(write_ok(doc), "zeta: 1\nAlpha: 2\nalpha: 3\n\xC3\xA9t\xC3\xA9: 4\n10: 5\nbeta:\n  w: 1\n  b: 2\n");
  doc.set("new", Value(6));   // appended
  doc.set("zeta", Value(0));  // keeps its place
  EXPECT_EQ(doc.entries().front().key, Value("zeta"));
  EXPECT_EQ(doc.entries().back().key, Value("new"));
  doc.sort_keys();
  EXPECT_EQ(write_ok(doc), "10: 5\nAlpha: 2\nalpha: 3\nbeta:\n  b: 2\n  w: 1\nnew: 6\nzeta: 0\n\xC3\xA9t\xC3\xA9: 4\n");
}

TEST(YamlValue, LookupsLookThroughTags) {
  const Value doc = read_ok("!k outbounds: !list [a]\nproxies: x\n");
  const Value* outbounds = doc.find("outbounds");
  ASSERT_NE(outbounds, nullptr);
  EXPECT_TRUE(outbounds->is_tagged());
  EXPECT_TRUE(outbounds->untagged().is_sequence());
  EXPECT_EQ(outbounds->tag(), "!list");

  Value m = Value::mapping();
  m["a"] = Value(1);
  m["b"];
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.find("b")->is_null());
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.size(), 1u);
}

// Values of every kind share their storage; copies, moves and assignments across kinds (also
// from a part of the value itself) must keep each value whole.
TEST(YamlValue, CopiesMovesAndAssignmentsAcrossKinds) {
  const Value doc =
      read_ok("a: !custom [1, \"long enough to leave the inline buffer\"]\nb: {c: 18446744073709551615}\n");
  Value copy = doc;
  EXPECT_EQ(copy, doc);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, doc);

  Value tagged = *doc.find("a");
  ASSERT_TRUE(tagged.is_tagged());
  EXPECT_EQ(tagged.tag(), "!custom");
  tagged = tagged.inner();  // from its own part
  ASSERT_TRUE(tagged.is_sequence());
  EXPECT_EQ(*tagged.items()[1].as_string(), "long enough to leave the inline buffer");

  moved = *moved.find("b");  // a mapping replaced by its own child
  EXPECT_EQ(moved.find("c")->as_uint(), std::uint64_t(18446744073709551615ULL));
  moved = Value("text");
  EXPECT_EQ(*moved.as_string(), "text");
  moved = 1.5;
  EXPECT_EQ(moved.as_float(), 1.5);

  // Other kinds have no elements, and storing into them changes nothing.
  Value scalar(7);
  EXPECT_TRUE(scalar.items().empty());
  EXPECT_TRUE(scalar.entries().empty());
  scalar.set("k", Value(1));
  EXPECT_EQ(scalar.as_int(), 7);
  EXPECT_EQ(scalar.find("k"), nullptr);
}

}  // namespace
}  // namespace velmoran::core::yaml
