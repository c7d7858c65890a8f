// test-label: json
#include "core/json/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record.h"

namespace velmoran::core::json {
namespace {

// Two names make the error list read "expected `on` or `off`", while the three of Color make it
// "one of `red`, `green`, `blue`". On comes first, so a Sample starts with it although the
// record's default is Off.
enum class Mode { On, Off };
enum class Color { Red, Green, Blue };

// The default comparison lets the tests check a nested record as one value. Sample has none, so
// its fields are compared one by one or through the written text.
struct Inner {
  std::string a;
  std::uint32_t b = 0;
  bool operator==(const Inner&) const = default;
};

// One field for each kind of value the record can hold. Several initial values differ on purpose
// from the defaults in sample_record (port 0 against 7, ratio 0 against 0.5, mode On against Off),
// so a default that was not applied shows up in the tests.
struct Sample {
  std::string s;
  bool flag = false;
  std::uint16_t port = 0;
  std::uint32_t n32 = 0;
  std::uint64_t n64 = 0;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  Mode mode = Mode::On;
  Color color = Color::Red;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Inner inner;
};

// Built on the first call and shared afterwards. The default 9 for `b` differs from the member's
// own 0 and from the 1 in Sample's default for `inner`, which tells the three sources apart:
// `"inner":["z"]` gives {"z", 9}, while an absent `inner` gives {"d", 1}.
const Record<Inner>& inner_record() {
  static const auto r = Record<Inner>("Inner").required("a", &Inner::a).defaulted("b", &Inner::b, 9);
  return r;
}

}  // namespace

// The unnamed namespace is closed around these specializations because a template can only be
// specialized in a namespace that encloses it. They must also stand before sample_record, whose
// fields of these types would otherwise use the traits before they are specialized.
template <>
struct CodecTraits<Mode> {
  static Codec<Mode> make() { return enum_codec<Mode>({{Mode::On, "on"}, {Mode::Off, "off"}}, EnumForm::ExpectValue); }
};
template <>
struct CodecTraits<Color> {
  // The other EnumForm than Mode's, so both answers to a value of the wrong kind are covered:
  // `"mode":null` fails with "expected value", `"color":null` with "invalid type: null, expected
  // variant identifier".
  static Codec<Color> make() {
    return enum_codec<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}},
                             EnumForm::VariantIdentifier);
  }
};
template <>
struct CodecTraits<Inner> {
  // Goes through inner_record, so `inner` follows the same rules as a record read on its own: both
  // forms, duplicate keys and the default of `b`.
  static Codec<Inner> make() { return inner_record().codec(); }
};

namespace {

// The order of the calls is the order of the elements in the array form, so `["x",true]` fills `s`
// and `flag` and leaves the rest to their defaults. Adding, removing or moving a field changes the
// array cases and the "13 elements" in the expected texts. `count` is given usize_codec so that
// its errors name usize, although its type is the same as that of `n64`.
const Record<Sample>& sample_record() {
  static const auto r = Record<Sample>("Sample")
                            .required("s", &Sample::s)
                            .required("flag", &Sample::flag)
                            .defaulted("port", &Sample::port, 7)
                            .defaulted("n32", &Sample::n32, 0)
                            .defaulted("n64", &Sample::n64, 0)
                            .defaulted("count", &Sample::count, 0, usize_codec())
                            .defaulted("delta", &Sample::delta, 0)
                            .defaulted("ratio", &Sample::ratio, 0.5)
                            .defaulted("mode", &Sample::mode, Mode::Off)
                            .defaulted("color", &Sample::color, Color::Blue)
                            .optional("note", &Sample::note, WhenNone::Omit)
                            .defaulted("tags", &Sample::tags, {})
                            .defaulted("inner", &Sample::inner, Inner{"d", 1});
  return r;
}

// For example, depth 2 gives "[[]]". The depth must not be negative, since it is converted to an
// unsigned string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each input breaks one rule, and the whole text is compared, position included. A change in when
// a check runs therefore fails here even if the message stays the same: the duplicate `s` is
// reported at column 12, the closing quote of the second key, before its colon is read.
TEST(JsonReader, ErrorTextsWithPositions) {
  // The first 21 bytes hold the two required fields; an extra field's key starts at column 22.
  const std::string base = R"({"s":"x","flag":true,)";
  // The input is a std::string because many cases are put together from `base`, and the nesting
  // cases from nested_arrays as well.
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count bytes. A scalar of the wrong type is reported at its last byte: in `"n32":3e2`
  // the value fills columns 28 to 30, so the error is at 30. A container is reported just before
  // its bracket, so `"n32":{}` gives 27, the colon. A missing field shows only at the closing
  // brace. Bad UTF-8 is reported at the closing quote: \xff stands at column 7, the error at 8. In
  // the nesting case for `deep` the arrays start at column 29, and the 128th bracket, level 129
  // with the object, is at 28 + 128 = 156.
  const Case cases[] = {
      // record rules
      {R"({"s":"x","s":"y"})", "duplicate field `s` at line 1 column 12"},
      {R"({"flag":true})", "missing field `s` at line 1 column 13"},
      {R"({"s":"x"})", "missing field `flag` at line 1 column 9"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 13 elements at line 1 column 5"},
      {base + R"("inner":[]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 31"},
      {base + R"("inner":["a",1,2]})", "trailing characters at line 1 column 37"},
      {base + R"("inner":{"a":"x","b":1,"a":"y"}})", "duplicate field `a` at line 1 column 47"},
      {base + R"("inner":"x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 32"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      // wrong type for each primitive kind, and out of range
      {R"({"s":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"s":"x","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {"{\n  \"s\": \"x\",\n  \"flag\": null\n}", "invalid type: null, expected a boolean at line 3 column 14"},
      {base + R"("port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 33"},
      {base + R"("port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 32"},
      {base + R"("port":"a\u001bb\n\"\u0085"})",
       "invalid type: string \"a\\u{1b}b\\n\\\"\\u{85}\", expected u16 at line 1 column 48"},
      {base + R"("n32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {base + R"("n32":3e2})", "invalid type: floating point `300.0`, expected u32 at line 1 column 30"},
      {base + R"("n32":{}})", "invalid type: map, expected u32 at line 1 column 27"},
      {base + R"("n64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 47"},
      {base + R"("count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 31"},
      {base + R"("delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {base + R"("ratio":true})", "invalid type: boolean `true`, expected f64 at line 1 column 33"},
      {base + R"("note":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {base + R"("tags":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {base + R"("tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 34"},
      // enumerations
      {base + R"("mode":"ON"})", "unknown variant `ON`, expected `on` or `off` at line 1 column 32"},
      {base + R"("mode":1})", "expected value at line 1 column 29"},
      {base + R"("mode":null})", "expected value at line 1 column 29"},
      {base + R"("mode":{"on":1}})", "invalid type: integer `1`, expected unit at line 1 column 35"},
      {base + R"("mode":{"on":null,"x":1}})", "expected value at line 1 column 38"},
      {base + R"("mode":{"ON":null}})", "unknown variant `ON`, expected `on` or `off` at line 1 column 33"},
      {base + R"("color":null})", "invalid type: null, expected variant identifier at line 1 column 33"},
      {base + R"("color":["red"]})", "invalid type: sequence, expected variant identifier at line 1 column 29"},
      {base + R"("color":"purple"})",
       "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 37"},
      // nesting: the object and 127 arrays are 128 levels; one more is refused
      {base + R"("deep":)" + nested_arrays(128) + "}", "recursion limit exceeded at line 1 column 156"},
      // malformed JSON
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"s":"x")", "EOF while parsing an object at line 1 column 8"},
      {R"({"s":"x",)", "EOF while parsing a value at line 1 column 9"},
      {R"({"s":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"(["x")", "EOF while parsing a list at line 1 column 4"},
      {R"({"s" "x"})", "expected `:` at line 1 column 6"},
      {R"({"s":"x" "flag":true})", "expected `,` or `}` at line 1 column 10"},
      {R"({"s":"x",})", "trailing comma at line 1 column 10"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {base + R"("tags":["a",]})", "trailing comma at line 1 column 34"},
      {base + R"("tags":["a" "b"]})", "expected `,` or `]` at line 1 column 34"},
      {R"({"s":"x","flag":true} x)", "trailing characters at line 1 column 23"},
      {R"({"s":tru})", "expected ident at line 1 column 9"},
      {R"({"s":"x\q"})", "invalid escape at line 1 column 9"},
      {R"({"s":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"s":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"s":"\u12"})", "invalid escape at line 1 column 12"},
      {"{\"s\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"s\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"s\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {base + R"("n32":01})", "invalid number at line 1 column 29"},
      {base + R"("n32":-})", "invalid number at line 1 column 29"},
      {base + R"("n32":1.})", "invalid number at line 1 column 30"},
      {base + R"("ratio":1e400})", "number out of range at line 1 column 34"},
      // unknown keys are skipped but must still be well-formed
      {base + R"("zz":[1,}})", "expected value at line 1 column 30"},
      {base + R"("zz":nul})", "expected ident at line 1 column 30"},
      {base + R"("zz":{"a" 1}})", "expected `:` at line 1 column 32"},
      {base + R"("zz":[1 2]})", "expected `,` or `]` at line 1 column 30"},
      {base + R"("zz":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 34"},
      {base + R"("zz":[1)", "EOF while parsing a list at line 1 column 28"},
      {base + R"("zz":{"a":1)", "EOF while parsing an object at line 1 column 32"},
      {base + R"("zz":{"a":1,)", "EOF while parsing an object at line 1 column 33"},
      {base + R"("zz":)" + nested_arrays(128) + "}", "recursion limit exceeded at line 1 column 154"},
  };
  for (const Case& c : cases) {
    auto r = sample_record().parse(c.input);
    // Stops the test when an input is accepted, because the next line calls error(), which is only
    // valid on a failed result. A wrong text, by contrast, lets the remaining cases run.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

TEST(JsonReader, ReadsEveryKindInAnyOrderAndSkipsUnknownKeys) {
  // The members come in the reverse of the record's order, and the integers sit on the limits of
  // their types: 65535 is read here, while 65536 is refused in the error cases. In the raw literal
  // the backslashes reach the reader as they stand, so the reader decodes the escapes, not the C++
  // compiler. The spaces around the object check that outer whitespace is accepted.
  const std::string text = R"( {
    "inner": {"b": 4294967295, "a": "in"},
    "unknown": {"x": [1, -2.5e-3, "y", null, true, {"z": {}}]},
    "tags": ["a", "b\u00e9\ud83d\ude80"],
    "note": "n",
    "color": {"green": null},
    "mode": "on",
    "ratio": -2,
    "delta": -9223372036854775808,
    "count": 18446744073709551615,
    "n64": 18446744073709551615,
    "n32": 4294967295,
    "port": 65535,
    "flag": false,
    "s": "q\"\\\/\b\f\n\r\t"
  } )";
  auto r = sample_record().parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->s, "q\"\\/\b\f\n\r\t");
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->n32, 4294967295u);
  EXPECT_EQ(r->n64, UINT64_MAX);
  EXPECT_EQ(r->count, UINT64_MAX);
  // The magnitude 9223372036854775808 does not fit a positive int64, so the sign has to be taken
  // into account before the range is checked. The same digits without the minus are refused for
  // `delta`.
  EXPECT_EQ(r->delta, INT64_MIN);
  // The text holds the integer -2, which read_float converts.
  EXPECT_EQ(r->ratio, -2.0);
  EXPECT_EQ(r->mode, Mode::On);
  EXPECT_EQ(r->color, Color::Green);
  EXPECT_EQ(r->note, "n");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "bé🚀"}));
  EXPECT_EQ(r->inner, (Inner{"in", 4294967295u}));
}

TEST(JsonReader, AbsentFieldsTakeTheirValuesInBothForms) {
  // The explicit null for `note` must read the same as the field left out, which the array form
  // below does by ending after two elements.
  auto obj = sample_record().parse(R"({"s":"x","flag":true,"note":null})");
  ASSERT_TRUE(obj.has_value()) << obj.error().to_string();
  auto arr = sample_record().parse(R"(["x",true])");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  for (const Sample& v : {*obj, *arr}) {
    EXPECT_EQ(v.port, 7);
    EXPECT_EQ(v.ratio, 0.5);
    EXPECT_EQ(v.mode, Mode::Off);
    EXPECT_EQ(v.color, Color::Blue);
    EXPECT_FALSE(v.note.has_value());
    EXPECT_EQ(v.inner, (Inner{"d", 1}));
  }
  // A nested record in array form, its defaulted field left off.
  auto nested = sample_record().parse(R"({"s":"x","flag":true,"inner":["z"]})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->inner, (Inner{"z", 9}));
}

TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
  // The record's object plus 127 arrays make 128 levels.
  auto r = sample_record().parse(R"({"s":"x","flag":true,"deep":)" + nested_arrays(127) + "}");
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
}

TEST(JsonReader, WriterOutputReadsBack) {
  Sample v;
  // The length is that of the five bytes a, 0x01, quote, b and newline. The quote also ends the
  // hex escape: a `b` right after `\x01` would be taken as another hex digit.
  v.s = std::string("a\x01\"b\n", 5);
  v.ratio = 1e-7;
  v.delta = -5;
  v.mode = Mode::On;
  v.note = "n";
  v.tags = {"t"};
  for (Layout layout : {Layout::Pretty, Layout::Compact}) {
    std::string text = sample_record().to_text(v, layout);
    auto back = sample_record().parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Comparing the second text with the first covers the written fields without an operator== on
    // Sample. Something the writer dropped or changed the same way both times would pass, so the
    // string and the ratio are also compared as values below.
    EXPECT_EQ(sample_record().to_text(*back, layout), text);
    EXPECT_EQ(back->s, v.s);
    EXPECT_EQ(back->ratio, v.ratio);
  }
}

TEST(JsonReader, ExtraElementsCanBeReportedAsALengthError) {
  struct Pair {
    std::string a;
    std::string b;
  };
  auto rec = Record<Pair>("Pair").required("a", &Pair::a).defaulted("b", &Pair::b, "");
  rec.extra_elements(ExtraElements::FewerElements);
  // The record has two fields, but the length reported is 4: the extra elements are counted to the
  // end, whatever their type, and the error stands at the closing bracket, column 15. Without this
  // setting an extra element fails with "trailing characters" instead, as the `inner` case with
  // three elements shows.
  auto r = rec.parse(R"(["1","2",3,[4]])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid length 4, expected fewer elements in array at line 1 column 15");
  EXPECT_TRUE(rec.parse(R"(["1"])").has_value());
}

TEST(JsonReader, StrictRecordsRefuseTheArrayFormAndRepeatedUnknownKeys) {
  struct Tally {
    std::string name;
    std::uint8_t count = 0;
  };
  const auto loose = Record<Tally>("Tally").required("name", &Tally::name).required("count", &Tally::count);
  // Works on a copy, so `loose` keeps its rules and the two records differ only in the two
  // settings. The result of the chained calls is dropped; the settings must therefore take effect
  // on `r` itself.
  const auto strict = [&] {
    auto r = loose;
    r.object_only().unique_keys();
    return r;
  }();
  struct Case {
    std::string input;
    std::string loose_error;  // empty: read
    std::string strict_error;
  };
  // An empty error means the input must be read. The refused array form is reported at column 0
  // because nothing has been consumed yet. The repeated `zz` is reported at 33, the closing quote
  // of its second key, so its different value `[2]` plays no part.
  const Case cases[] = {
      {R"({"zz":0,"count":255,"name":"a"})", "", ""},
      {R"(["a",1])", "", "invalid type: sequence, expected struct Tally at line 1 column 0"},
      {R"({"name":"a","zz":1,"count":1,"zz":[2]})", "", "duplicate field `zz` at line 1 column 33"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18",
       "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":256})", "invalid value: integer `256`, expected u8 at line 1 column 23",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"count":1})", "missing field `name` at line 1 column 11", "missing field `name` at line 1 column 11"},
  };
  for (const Case& c : cases) {
    // Pointers avoid copying the records. Both records are const, which gives the two pairs the
    // same type, as the braced list requires.
    for (const auto& [rec, error] : {std::pair{&loose, c.loose_error}, std::pair{&strict, c.strict_error}}) {
      auto r = rec->parse(c.input);
      if (error.empty())
        EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().to_string();
      else
        EXPECT_EQ(r.has_value() ? "read" : r.error().to_string(), error) << c.input;
    }
  }
}

TEST(JsonReader, RawValuesKeepTheirText) {
  // The reader keeps only a view of its text, so the text must outlive it; a literal does. The raw
  // value leaves out the two spaces in front and the one behind but keeps those inside the braces,
  // and finish() then accepts the space left over.
  Reader r(R"(  {"a": [1, "x"] } )");
  auto raw = r.read_raw();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, R"({"a": [1, "x"] })");
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonReader, StringsAsViewsOfTheTextOrOfTheBuffer) {
  const std::string text = R"({"plain":"ab","esc\u00e9":"a\"b","e":""} )";
  // `text` is a named string because the reader and the views point into it, and because the
  // address check below compares against it.
  Reader r(text);
  std::string buffer;
  ASSERT_TRUE(r.begin_object("map").has_value());
  std::vector<std::pair<std::string, std::string>> read;
  std::vector<bool> in_text;
  for (;;) {
    auto key = r.next_key(buffer);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    if (!*key) break;
    // Copied before the value is read, since both use the same buffer: decoding `a\"b` would
    // overwrite the decoded key that the view points to.
    const std::string name(**key);
    ASSERT_TRUE(r.expect_colon().has_value());
    std::string_view value;
    ASSERT_TRUE(r.read_string(value, buffer).has_value());
    // Checks where the view points, not what it holds. The empty string has no escape, so its view
    // must lie in the text too.
    in_text.push_back(value.data() >= text.data() && value.data() <= text.data() + text.size());
    read.emplace_back(name, std::string(value));
  }
  // next_key answers nullopt without consuming the brace, so the object has to be closed here
  // before finish() can succeed.
  ASSERT_TRUE(r.end_object().has_value());
  EXPECT_TRUE(r.finish().has_value());
  EXPECT_EQ(read,
            (std::vector<std::pair<std::string, std::string>>{{"plain", "ab"}, {"esc\xC3\xA9", "a\"b"}, {"e", ""}}));
  EXPECT_EQ(in_text, (std::vector<bool>{true, false, true}));  // only the escaped one is decoded

  // The errors of the string forms are the same as those of read_string.
  for (const char* bad : {"\"a\xff\"", "\"a\\q\"", "\"a\x01\"", "\"abc", "5"}) {
    // One reader for each form, because a read moves the position that the error reports.
    Reader a(bad), b(bad);
    std::string owned;
    std::string_view view;
    // Both forms must fail on each of these inputs, since error() is called without a check. They
    // cover bad UTF-8, an unknown escape, a control character, a missing closing quote and a value
    // that is no string.
    EXPECT_EQ(a.read_string(owned).error().to_string(), b.read_string(view, buffer).error().to_string()) << bad;
  }
}

}  // namespace
}  // namespace velmoran::core::json
