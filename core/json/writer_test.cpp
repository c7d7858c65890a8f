// test-label: json
#include "core/json/writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::core::json {
namespace {

std::string fmt_u(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[b >> 4] + kHex[b & 0xf];
}

// {"name": "...", "n": 0, "list": [], "map": {}, "nested": [{"a": [1, true]}, null]}
std::string sample(Layout layout) {
  Writer w(layout);
  w.begin_object();
  w.key("name");
  w.string("x");
  w.key("n");
  w.unsigned_integer(0);
  w.key("list");
  // Closing a container that got no element adds no line break, which is what keeps "[]" and "{}"
  // on one line in the pretty layout.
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
  // Four containers are open here, so the pretty layout indents this element by eight spaces. The
  // value has 20 digits and does not fit a signed 64-bit integer.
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
  // The control-byte input is given its length, since a plain literal would end at the leading
  // zero byte. 0x7f and the multi-byte characters must come out unchanged.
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

// Strings are scanned several bytes at a time: every byte value at every position of a run, among
// ASCII or multi-byte text, must come out as its one escape or as itself.
TEST(JsonWriter, EscapesEveryByteAtEveryPosition) {
  auto escaped = [](unsigned char b) -> std::string {
    switch (b) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (b < 0x20) return fmt_u(b);
    return std::string(1, static_cast<char>(b));
  };
  // Lengths that end in a partial block of eight as well as whole blocks, and every length shorter
  // than a block (tested in one or two loads); spaces are the bytes a neighbouring escape could
  // wrongly flag.
  std::vector<std::string> fillers;
  // On a little-endian machine 24 is three whole words, 13 is one word plus a last load that
  // overlaps it by three bytes, 4 to 7 take two four-byte loads, and 1 to 3 go byte by byte. 0xe9
  // has the high bit that the word test uses as its flag, and 0x7f lies just below it.
  for (const std::size_t n : {24, 13, 9, 8, 7, 6, 5, 4, 3, 2, 1})
    for (const char c : {'a', '\xe9', '\x7f', ' '}) fillers.emplace_back(n, c);
  for (const std::string& filler : fillers) {
    for (std::size_t pos = 0; pos < filler.size(); ++pos) {
      for (int b = 0; b < 256; ++b) {
        std::string in = filler;
        in[pos] = static_cast<char>(b);
        std::string out;
        append_string(out, in);
        const std::string want =
            '"' + filler.substr(0, pos) + escaped(static_cast<unsigned char>(b)) + filler.substr(pos + 1) + '"';
        ASSERT_EQ(out, want) << "byte " << b << " at " << pos << " of " << filler.size();
        // The same text serves as key and as value because key() and string() each have their own
        // one-step path for clean text, and both fall back to piecewise escaping. Without a sink
        // the limit is never reached, so only the content picks the path.
        Writer w(Layout::Compact);
        w.begin_object();
        w.key(in);
        w.string(in);
        w.end_object();
        ASSERT_EQ(w.str(), '{' + want + ':' + want + '}') << "byte " << b << " at " << pos << " of " << filler.size();
      }
    }
  }
  // Two escapes, the second anywhere after the first, among spaces.
  for (const std::size_t n : {16, 13, 10, 7, 5}) {
    // 0x01 minus 0x20 borrows from the next byte, so a space right after it becomes 0x20 - 0x20 -
    // 1 = 0xff and is flagged as well. The scan has to take the lowest flag and then start again
    // just past it, or that space would be escaped or the quote missed.
    for (std::size_t first = 0; first < n; ++first) {
      for (std::size_t second = first + 1; second < n; ++second) {
        std::string in(n, ' ');
        in[first] = '\x01';
        in[second] = '"';
        std::string out;
        append_string(out, in);
        const std::string want = '"' + in.substr(0, first) + "\\u0001" + in.substr(first + 1, second - first - 1) +
                                 "\\\"" + in.substr(second + 1) + '"';
        ASSERT_EQ(out, want) << first << " " << second << " of " << n;
      }
    }
  }
}

// A streaming writer hands over the same bytes whatever its chunk size, long strings that pass
// straight through included.
TEST(JsonWriter, StreamingGivesTheSameBytesForEveryChunkSize) {
  // The length lies between the chunk sizes 4096 and kDefaultChunk, so the run is passed straight
  // through for the smaller chunks and copied for the largest.
  std::string long_clean(5000, 'x');
  std::string long_escaped;
  for (int i = 0; i < 300; ++i) long_escaped += "name: \"node-" + std::to_string(i) + "\"\n";
  // One sequence of calls serves the whole and the streaming writer, so any difference in the text
  // comes from the chunking. The key with quotes in it forces the piecewise path of key().
  auto write = [&](Writer& w) {
    w.begin_object();
    w.key("clean");
    w.string(long_clean);
    w.key("escaped \"key\"");
    w.string(long_escaped);
    w.key("list");
    w.begin_array();
    w.raw(R"({"a":[1,2]})");
    w.floating(0.25);
    w.signed_integer(-7);
    w.boolean(false);
    w.null();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
  };
  for (Layout layout : {Layout::Pretty, Layout::Compact}) {
    Writer whole(layout);
    write(whole);
    const std::string want = whole.take();
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}, Writer::kDefaultChunk}) {
      std::string got;
      std::size_t pieces = 0, largest_held = 0;
      bool passed_through = false;
      Writer w(
          layout,
          [&](std::string_view piece) {
            // The piece may be a view of the writer's own buffer, which is cleared once the sink
            // returns, so it has to be copied here.
            got.append(piece);
            ++pieces;
            // A view into the caller's string was handed over without a copy.
            if (piece.data() >= long_clean.data() && piece.data() < long_clean.data() + long_clean.size()) {
              passed_through = true;
            } else {
              largest_held = std::max(largest_held, piece.size());
            }
          },
          chunk);
      write(w);
      // What is left after the last value may be less than a chunk and reaches the sink only
      // through this call.
      w.flush();
      EXPECT_EQ(got, want) << "chunk " << chunk;
      EXPECT_TRUE(w.str().empty());
      // A chunk larger than the document is handed over once, by the final flush, so several
      // pieces are expected only below that size.
      if (chunk < want.size()) {
        EXPECT_GT(pieces, 1u) << "chunk " << chunk;
      }
      // Separators, brackets and numbers are appended before the limit is checked, so the held
      // text can pass the chunk size by a few bytes; 64 leaves room for that.
      EXPECT_LT(largest_held, chunk + 64) << "chunk " << chunk;
      // A run skips the buffer when it is at least as long as the chunk, hence <= and not <.
      EXPECT_EQ(passed_through, chunk <= long_clean.size()) << "chunk " << chunk;
    }
  }
}

TEST(JsonWriter, NumberForms) {
  // Plain notation is used while the decimal point falls within the first 16 digits or at most
  // four zeros follow it. 0.001 has the digit 1 and exponent -3, so two zeros are put before it;
  // 1e16 needs a 17th place and 1.5e-7 six zeros, so both take an exponent. Infinity has no JSON
  // form and becomes null.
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
