// test-label: text
#include "core/text/regex.h"

#include <gtest/gtest.h>

namespace velmoran::core::text {
namespace {

// Simple folding maps one code point to one, so "ß" never equals "ss" and only the spelling with
// "ß" matches.
TEST(Regex, CaseInsensitiveUnicode) {
  auto flag = Regex::compile("(?i)straße|ΟΔΟΣ");
  ASSERT_TRUE(flag.has_value()) << flag.error();
  EXPECT_TRUE(flag->contains_match("STRASSE? no: STRAßE"));
  EXPECT_TRUE(flag->contains_match("οδος"));
  EXPECT_TRUE(flag->contains_match("οδοσ"));  // simple case folding: Σ matches σ
  EXPECT_FALSE(flag->contains_match("strasse"));

  auto option = Regex::compile("節點|hk", {.case_insensitive = true});
  ASSERT_TRUE(option.has_value());
  EXPECT_TRUE(option->contains_match("香港 HK 01"));
  EXPECT_FALSE(Regex::compile("hk")->contains_match("HK"));
  EXPECT_TRUE(Regex::compile("^.$")->full_match("\xE6\x97\xA5"));  // one code point, not a byte
}

// The pattern uses "\s" both outside a class and inside a negated one, so both forms of the
// rewriting are exercised.
TEST(Regex, SpaceClassFollowsUnicodeWhiteSpace) {
  auto bearer = Regex::compile(R"((?i)bearer\s+[^\s,;"}]+)");
  ASSERT_TRUE(bearer.has_value()) << bearer.error();
  auto m = bearer->find("auth: Bearer\xE3\x80\x80tok\xC2\xA0rest");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->groups[0], "Bearer\xE3\x80\x80tok");  // U+3000 separates, U+00A0 ends the token

  // The complement is tested from both sides: U+200B must belong to it, while U+0085 (bytes C2 85)
  // must not.
  auto non_space = Regex::compile(R"(^\S+$)");
  EXPECT_TRUE(
      non_space->full_match("a\xE2\x80\x8B"
                            "b"));  // U+200B is not white space
  EXPECT_FALSE(
      non_space->full_match("a\xC2\x85"
                            "b"));
  EXPECT_TRUE(Regex::compile(R"(^[\S]+$)")->full_match("xyz"));
  EXPECT_TRUE(Regex::compile(R"(^\Q\s\E$)")->full_match("\\s"));  // quoted text stays literal
  EXPECT_TRUE(Regex::compile(R"(^[]\s]+$)")->full_match("] ]"));  // "]" first in a class
  EXPECT_TRUE(Regex::compile(R"(^[[:alpha:]\s]+$)")
                  ->full_match("ab\xE3\x80\x80"
                               "c"));
}

TEST(Regex, GroupsAndReplaceAll) {
  // Group 1 holds the key and its separator, which the replacement puts back, so only the value
  // disappears. The quoted alternatives come before the bare one, so "p w" goes as a whole despite
  // its blank; the bare one stops at "&", which leaves the second key to be found.
  auto assign = Regex::compile(R"((?i)((?:token|secret|password)[\"']?\s*[:=]\s*)(?:\"[^\"]*\"|'[^']*'|[^\s,;&}]+))");
  ASSERT_TRUE(assign.has_value()) << assign.error();
  EXPECT_EQ(assign->group_count(), 1);
  const std::string out = assign->replace_all("access_token=abc&Password: \"p w\" x", [](const Regex::Match& m) {
    return std::string(*m.groups[1]) + "[redacted]";
  });
  EXPECT_EQ(out, "access_token=[redacted]&Password: [redacted] x");

  auto optional_group = Regex::compile("a(b)?c");
  auto m = optional_group->find("xac");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->begin, 1u);
  EXPECT_EQ(m->end, 3u);
  EXPECT_FALSE(m->groups[1].has_value());
  // From offset 2 only "c" remains, and the pattern needs an "a" before it.
  EXPECT_FALSE(optional_group->find("xac", 2).has_value());
}

TEST(Regex, EmptyMatchesAdvanceByCodePoint) {
  auto empty = Regex::compile("x*");
  // Empty matches at bytes 0 and 1 each give "-"; the search then skips the three-byte character
  // to byte 4, where "x" is replaced. The empty match at 5 is dropped because the previous match
  // ended there.
  EXPECT_EQ(empty->replace_all("a\xE6\x97\xA5x", [](const Regex::Match&) { return "-"; }), "-a-\xE6\x97\xA5-");
}

TEST(Regex, CompileErrorIsAValue) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.has_value());
  // This relies on the wording of the engine's own message, which compile passes on unchanged.
  EXPECT_NE(bad.error().find("missing )"), std::string::npos) << bad.error();
  auto backref = Regex::compile(R"((a)\1)");  // back-references are not offered
  ASSERT_FALSE(backref.has_value());
  EXPECT_FALSE(backref.error().empty());
}

}  // namespace
}  // namespace velmoran::core::text
