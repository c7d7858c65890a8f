// test-label: rules
#include <gtest/gtest.h>

#include <string>

#include "core/emoji/flag_emoji.h"

namespace velmoran::core::emoji {
namespace {

// Full names and longer keywords of every row are looked for before any two-letter code, codes
// only as whole words, and single characters last: a region's name inside another word or another
// place's name gives no flag of that region.
TEST(FlagEmoji, RegionOfRealWorldNodeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"hk-01", "🇭🇰"},
      {"HK01", "🇭🇰"},
      {"Premium HONG KONG", "🇭🇰"},
      {"香港节点", "🇭🇰"},
      {"香港HK", "🇭🇰"},
      {"Russia 01", "🇷🇺"},       // not "us"
      {"Netherlands 01", "🇳🇱"},  // not "th"
      {"Philippines 02", "🇵🇭"},  // not "in"
      {"China", ""},             // not "in"
      {"Australia", "🇦🇺"},       // not "us"
      {"Austria", ""},
      {"Jerusalem", ""},    // "usa" only as a word
      {"新加坡 01", "🇸🇬"},  // not 加
      {"澳门 01", ""},      // not 澳
      {"印度尼西亚", ""},   // not 印度
      {"美西 01", "🇺🇸"},
      {"US-LA 02", "🇺🇸"},
      {"JP|Tokyo", "🇯🇵"},
      {"东京 日本", "🇯🇵"},
      {"UK London", "🇬🇧"},
      {"洛杉矶", "🇺🇸"},
      {"德国 法兰克福", "🇩🇪"},  // the full name of row 8 before 法 of row 9
      {"ＨＫ 01", ""},          // full-width letters are no ASCII keyword
      {"Node", ""},             // "de" only as a word
      {"Zulu", ""},
      {"", ""},
      {"Japan Hong Kong", "🇭🇰"},  // the earlier row wins wherever it stands in the name
      {"日 HK", "🇭🇰"},            // a code before a single character
      {"\u212AR 01", "🇰🇷"},       // the Kelvin sign lowers to "k"
      {"US\u0130", ""},           // U+0130 lowers to "i" and a combining dot: "us" is no word
      {"HK\u00C9", "🇭🇰"},         // other letters outside ASCII bound a word
      {"澳门澳门 台", "🇹🇼"},      // each other place taken out, not only the first
      {"\xFF澳门", ""},           // also from a name with an ill-formed byte
  };
  for (const auto& [name, flag] : cases) EXPECT_EQ(flag_for_name(name), flag) << name;
  // A name longer than any short buffer is matched the same.
  EXPECT_EQ(flag_for_name(std::string(300, 'x') + " Tokyo 日本"), "🇯🇵");
  EXPECT_EQ(flag_for_name(std::string(300, 'x') + "HK"), "");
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
            "rules:\n  - MATCH,🇭🇰|HK 01\n");
  // Running it again changes nothing.
  EXPECT_EQ(*enrich_flag_emoji(*out), *out);
}

// Every reference to a renamed node follows it, and a new name that a node or a group already has
// is not given.
// White space outside ASCII around a rule's policy is trimmed too, and kept in the line.
TEST(FlagEmoji, RulePolicyTrimmedOfAnyWhiteSpace) {
  const auto out = enrich_flag_emoji(
      "proxies:\n  - name: HK 01\nrules:\n  - \"MATCH,\u3000HK 01\u3000\"\n"
      "  - \"DOMAIN,a.example,HK 01\u3000,no-resolve\"\n  - \"\u3000SUB-RULE,(NETWORK,tcp),HK 01\"\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "proxies:\n  - name: 🇭🇰|HK 01\nrules:\n  - MATCH,\u3000🇭🇰|HK 01\u3000\n"
            "  - DOMAIN,a.example,🇭🇰|HK 01\u3000,no-resolve\n  - \u3000SUB-RULE,(NETWORK,tcp),HK 01\n");
}

// References are followed whatever the length of the name, also past 64 bytes.
TEST(FlagEmoji, LongNamesAreFollowedToo) {
  const std::string name = "HK " + std::string(70, 'x');
  const auto out = enrich_flag_emoji("proxies:\n  - name: " + name + "\nrules:\n  - MATCH," + name +
                                     "\n  - DOMAIN,a.example," + name.substr(0, 6) + "\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "proxies:\n  - name: 🇭🇰|" + name + "\nrules:\n  - MATCH,🇭🇰|" + name + "\n  - DOMAIN,a.example," +
                      name.substr(0, 6) + "\n");
}

TEST(FlagEmoji, RenamesEveryReferenceAndAvoidsCollisions) {
  const char* config =
      "proxies:\n"
      "  - name: JP relay\n    type: ss\n"
      "  - name: HK 01\n    type: ss\n    dialer-proxy: JP relay\n"
      "  - name: 🇸🇬|SG 01\n    type: ss\n"
      "  - name: SG 01\n    type: ss\n"
      "  - name: US 01\n    type: ss\n"
      "proxy-groups:\n"
      "  - name: Pick\n    type: select\n    proxies: [HK 01, SG 01, US 01]\n    default-selected: JP relay\n"
      "  - name: 🇺🇸|US 01\n    type: select\n    proxies: [US 01]\n"
      "listeners:\n"
      "  - name: in\n    type: socks\n    port: 7001\n    proxy: HK 01\n"
      "  - name: other\n    type: socks\n    port: 7002\n    proxy: Pick\n"
      "tunnels:\n"
      "  - network: [tcp]\n    address: 127.0.0.1:6553\n    target: a.example:53\n    proxy: JP relay\n"
      "  - tcp/udp,127.0.0.1:6554,b.example:53,HK 01\n"
      "  - tcp,127.0.0.1:6555,c.example:53\n"
      "sub-rules:\n"
      "  HK 01:\n    - DOMAIN,x.example,HK 01\n    - MATCH,JP relay\n"
      "rules:\n"
      "  - DOMAIN,a.example,HK 01\n"
      "  - IP-CIDR,10.0.0.0/8, JP relay ,no-resolve\n"
      "  - DOMAIN-SUFFIX,HK 01,DIRECT\n"
      "  - SUB-RULE,(NETWORK,tcp),HK 01\n"
      "  - MATCH,JP relay\n";
  const auto out = enrich_flag_emoji(config);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "proxies:\n"
            "  - name: 🇯🇵|JP relay\n    type: ss\n"
            "  - name: 🇭🇰|HK 01\n    type: ss\n    dialer-proxy: 🇯🇵|JP relay\n"
            "  - name: 🇸🇬|SG 01\n    type: ss\n"
            "  - name: SG 01\n    type: ss\n"
            "  - name: US 01\n    type: ss\n"  // a group has the new name
            "proxy-groups:\n"
            "  - name: Pick\n    type: select\n    proxies:\n      - 🇭🇰|HK 01\n      - SG 01\n      - US 01\n"
            "    default-selected: 🇯🇵|JP relay\n"
            "  - name: 🇺🇸|US 01\n    type: select\n    proxies:\n      - US 01\n"
            "listeners:\n"
            "  - name: in\n    type: socks\n    port: 7001\n    proxy: 🇭🇰|HK 01\n"
            "  - name: other\n    type: socks\n    port: 7002\n    proxy: Pick\n"
            "tunnels:\n"
            "  - network:\n      - tcp\n    address: \"127.0.0.1:6553\"\n    target: a.example:53\n"
            "    proxy: 🇯🇵|JP relay\n"
            "  - tcp/udp,127.0.0.1:6554,b.example:53,🇭🇰|HK 01\n"
            "  - tcp,127.0.0.1:6555,c.example:53\n"
            "sub-rules:\n"
            "  HK 01:\n    - DOMAIN,x.example,🇭🇰|HK 01\n    - MATCH,🇯🇵|JP relay\n"
            "rules:\n"
            "  - DOMAIN,a.example,🇭🇰|HK 01\n"
            "  - IP-CIDR,10.0.0.0/8, 🇯🇵|JP relay ,no-resolve\n"
            "  - DOMAIN-SUFFIX,HK 01,DIRECT\n"
            "  - SUB-RULE,(NETWORK,tcp),HK 01\n"  // a block of sub-rules, not a node
            "  - MATCH,🇯🇵|JP relay\n");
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
