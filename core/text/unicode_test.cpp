// test-label: text
#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <unicode/uloc.h>

#include "core/text/utf8.h"

namespace velmoran::core::text {
namespace {

TEST(Lowercase, FullDefaultMappingOfWholeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HK Node 01", "hk node 01"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 -> i + combining dot above (full mapping)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},            // ΟΔΟΣ -> οδος, final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                            // ΣΑ: sigma not final -> σ
      {"\xC3\x84PFEL \xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xA4pfel \xE6\x97\xA5\xE6\x9C\xAC"},  // Ä, CJK unchanged
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},                            // fullwidth ＡＢ -> ａｂ
      {"A\xFF\xC3\x84", "a\xFF\xC3\xA4"},  // an ill-formed byte passes through
      {"\xE9\xA6\x99\xE6\xB8\xAF HK \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0",
       "\xE9\xA6\x99\xE6\xB8\xAF hk \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"},  // 香港 HK 🇭🇰: only ASCII lowers
      {"x\xE2\x84\xAA", "xk"},                                           // Kelvin sign -> k
      {"\xE1\x8E\xA0\xE1\xB2\x90", "\xEA\xAD\xB0\xE1\x83\x90"},          // Cherokee Ꭰ, Georgian Mtavruli Ა
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Lowercase, IgnoresTheDefaultLocale) {
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lowered = to_lower("TITLE \xC3\x9C");  // non-ASCII forces the ICU path
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(lowered, "title \xC3\xBC");  // dotted i, not the Turkish dotless one
}

TEST(Trim, RemovesOnlyWhiteSpaceProperty) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},                    // U+3000 ideographic space
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085 NEL, U+00A0 NBSP
      {"\xE2\x80\xA8x\xE2\x80\xAF\xE2\x81\x9F", "x"},              // U+2028, U+202F, U+205F
      {"\x0Bx\x0C", "x"},                                          // vertical tab and form feed
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBF x", "\xEF\xBB\xBF x"},                        // U+FEFF is not White_Space either
      {" \xE1\xA0\x8E ", "\xE1\xA0\x8E"},                          // U+180E lost the property long ago
      {"   ", ""},
      {"", ""},
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a\xE3\x80\x80"), " a");
}

TEST(Trim, StopsAtIllFormedBytes) {
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim_end("a \x80"), "a \x80");
}

TEST(Utf8, ValidationRejectsIllFormedSequences) {
  struct Case {
    std::string_view in;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"\xE8\x8A\x82\xE7\x82\xB9 \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE8\x8A", false},          // truncated
      {"abcdefgh\x80", false},      // stray continuation after an ASCII run
      {std::string_view("\0", 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
}

TEST(Utf8, CharacterCountAndCut) {
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("日本語テキスト", 3), "日本語");
  EXPECT_EQ(code_point_count("日本語テキスト"), 7u);
  // An ill-formed byte counts as one character.
  EXPECT_EQ(truncate_chars("a\xff\xfe"
                           "b",
                           2),
            "a\xff");
  EXPECT_EQ(code_point_count("a\xff\xfe"
                             "b"),
            4u);
  EXPECT_EQ(code_point_count(""), 0u);
}

TEST(WhiteSpace, FoundAnywhereButNotInIllFormedBytes) {
  EXPECT_FALSE(has_white_space("hk-01"));
  EXPECT_FALSE(
      has_white_space("a\xE2\x80\x8B"
                      "b\xFF"));  // U+200B is not White_Space
  EXPECT_TRUE(has_white_space("a b"));
  EXPECT_TRUE(has_white_space("a\xC2\xA0"));          // U+00A0 at the end
  EXPECT_TRUE(has_white_space("\xFF\xE3\x80\x80x"));  // U+3000 after an ill-formed byte
}

}  // namespace
}  // namespace velmoran::core::text
