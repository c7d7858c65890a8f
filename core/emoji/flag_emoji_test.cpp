// test-label: rules
#include <gtest/gtest.h>

#include "core/emoji/flag_emoji.h"

namespace velmoran::core::emoji {
namespace {

TEST(FlagEmoji, RegionTableFirstMatchWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"hk-01", "🇭🇰"},
      {"Premium HONG KONG", "🇭🇰"},
      {"香港节点", "🇭🇰"},
      {"Russia 01", "🇺🇸"},       // "us" comes before the row of Russia
      {"Netherlands 01", "🇹🇭"},  // "th"
      {"Philippines 02", "🇮🇳"},  // "in"
      {"东京 日本", "🇯🇵"},
      {"UK London", "🇬🇧"},
      {"洛杉矶", "🇺🇸"},
      {"ＨＫ 01", ""},  // full-width letters are no ASCII keyword
      {"Node", "🇩🇪"},   // plain substrings: "de"
      {"Zulu", ""},
      {"", ""},
  };
  for (const auto& [name, flag] : cases) EXPECT_EQ(flag_for_name(name), flag) << name;
}

TEST(FlagEmoji, RegionalIndicatorPairs) {
  EXPECT_TRUE(has_flag("🇯🇵 Tokyo"));
  EXPECT_TRUE(has_flag("Tokyo 🇯🇵"));
  EXPECT_TRUE(has_flag("🇦🇿"));          // any two indicators, known region or not
  EXPECT_FALSE(has_flag("🇯 Tokyo 🇵"));  // not consecutive
  EXPECT_FALSE(has_flag("Tokyo"));
}

TEST(FlagEmoji, RenamesNodesAndFollowsThemInGroups) {
  const char* config =
      "proxies:\n"
      "  - name: HK 01\n    type: ss\n"
      "  - name: 🇯🇵 Japan\n    type: ss\n"
      "  - type: ss\n    name: Zulu\n"
      "  - name: 7\n"
      "  - just text\n"
      "proxy-groups:\n"
      "  - name: Auto\n    proxies: [HK 01, Zulu, 🇯🇵 Japan, DIRECT]\n    default-selected: HK 01\n"
      "  - name: Fallback\n    type: select\n    default-selected: Zulu\n"
      "rules:\n  - MATCH,HK 01\n";
  const auto out = enrich_flag_emoji(config);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "proxies:\n"
            "  - name: 🇭🇰|HK 01\n    type: ss\n"
            "  - name: 🇯🇵 Japan\n    type: ss\n"
            "  - type: ss\n    name: Zulu\n"
            "  - name: 7\n"
            "  - just text\n"
            "proxy-groups:\n"
            "  - name: Auto\n    proxies:\n      - 🇭🇰|HK 01\n      - Zulu\n      - 🇯🇵 Japan\n      - DIRECT\n"
            "    default-selected: 🇭🇰|HK 01\n"
            "  - name: Fallback\n    type: select\n    default-selected: Zulu\n"
            "rules:\n  - MATCH,HK 01\n");
  // Running it again changes nothing.
  EXPECT_EQ(*enrich_flag_emoji(*out), *out);
}

TEST(FlagEmoji, OtherDocumentsAndFailures) {
  EXPECT_EQ(*enrich_flag_emoji("b: 1 # note\na: [x]\n"), "b: 1\na:\n  - x\n");
  EXPECT_EQ(*enrich_flag_emoji("- HK\n"), "- HK\n");
  EXPECT_EQ(*enrich_flag_emoji("proxies: {name: HK}\n"), "proxies:\n  name: HK\n");
  const auto bad = enrich_flag_emoji("a: [1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

}  // namespace
}  // namespace velmoran::core::emoji
