// test-label: rules
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/test_support.h"
#include "core/rule_sets/rule_set_content.h"

namespace velmoran::core::rules {
namespace {

using test_support::en;
using test_support::zh;

using B = RuleSetBehavior;

// One text serves an unsupported rule type, an invalid prefix and a value its type refuses, so it
// is kept once for the many rows that expect it.
const char* const kNotEquivalent =
    "Rule type, wildcard, or parameter cannot be converted equivalently across both cores";
const char* const kExtra = "Rule value is empty or contains unsupported extra parameters";

// Checks the conversion row by row: behavior and raw entry in, headless rule or refusal out.
// Limits are tested from both sides, such as 253 against 254 bytes for a domain and 128 against
// 129 for a process name.
TEST(ConvertRuleSetEntry, EveryKindAndEveryRefusal) {
  // Both outcomes share one string field. A dumped rule is a JSON object and starts with "{", so a
  // leading "!" can only mark a refusal.
  struct Case {
    B behavior;
    std::string entry;
    std::string json;  // the headless rule, or "!" and the message
  };
  // Under Domain, letters are lowered and the prefix picks the key: "+.Foo.Bar" becomes
  // domain_suffix foo.bar, ".foo.bar" a regex wanting at least one character in front, "*.foo.bar"
  // a regex wanting exactly one label there. A "*" must be a whole label, so "a*.foo" is refused.
  // Classical DOMAIN-SUFFIX,A.com keeps its case. The longest accepted name counts
  // 63+1+63+1+63+1+61 = 253 bytes. A "+" stays in a CIDR prefix, which is emitted as text, but
  // goes from a port, which is emitted as a number.
  const Case cases[] = {
      {B::Domain, "Example.COM", R"({"domain":["example.com"]})"},
      {B::Domain, "+.Foo.Bar", R"({"domain_suffix":["foo.bar"]})"},
      {B::Domain, ".foo.bar", R"({"domain_regex":["^.+\\.foo\\.bar$"]})"},
      {B::Domain, "*.foo.bar", R"({"domain_regex":["^[^.]+\\.foo\\.bar$"]})"},
      {B::Domain, "a.*.B_c", R"({"domain_regex":["^a\\.[^.]+\\.b_c$"]})"},
      {B::Domain, "*", R"({"domain_regex":["^[^.]+$"]})"},
      {B::Domain, "10.0.0.1", R"({"domain":["10.0.0.1"]})"},
      {B::Domain, "a*.foo", "!Invalid domain or wildcard"},
      {B::Domain, "**.foo", "!Invalid domain or wildcard"},
      {B::Domain, "+.*.foo", "!Invalid domain or wildcard"},
      {B::Domain, ".*.foo", "!Invalid domain or wildcard"},
      {B::Domain, ".foo.", "!Invalid domain or wildcard"},
      {B::Domain, "a..b", "!Invalid domain or wildcard"},
      {B::Domain, "-a.b", "!Invalid domain or wildcard"},
      {B::Domain, "a-.b", "!Invalid domain or wildcard"},
      {B::Domain,
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       R"({"domain":[")" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + R"("]})"},  // 253 bytes
      {B::Domain,
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       "!Invalid domain or wildcard"},  // 254 bytes
      {B::Domain,
       "*." + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(60, 'd'),
       "!Invalid domain or wildcard"},  // 254 bytes: no wildcard reading
      {B::Ipcidr, "10.0.0.0/8", R"({"ip_cidr":["10.0.0.0/8"]})"},
      {B::Ipcidr, "10.1.2.3/+24", R"({"ip_cidr":["10.1.2.3/+24"]})"},
      {B::Ipcidr, "::/0", R"({"ip_cidr":["::/0"]})"},
      {B::Ipcidr, "10.0.0.1", std::string("!") + kNotEquivalent},
      {B::Ipcidr, "10.0.0.0/33", std::string("!") + kNotEquivalent},
      {B::Ipcidr, "::/129", std::string("!") + kNotEquivalent},
      {B::Ipcidr, "10.0.0.0/+", std::string("!") + kNotEquivalent},
      {B::Ipcidr, "10.0.0.0/8,no-resolve", std::string("!") + kExtra},
      {B::Classical, "DOMAIN, a.com ", R"({"domain":["a.com"]})"},
      {B::Classical, "DOMAIN-SUFFIX,A.com", R"({"domain_suffix":["A.com"]})"},
      {B::Classical, "DOMAIN-KEYWORD,goo gle", R"({"domain_keyword":["goo gle"]})"},
      {B::Classical, "IP-CIDR6,2001:db8::/32", R"({"ip_cidr":["2001:db8::/32"]})"},
      {B::Classical, "SRC-IP-CIDR,192.168.0.0/16", R"({"source_ip_cidr":["192.168.0.0/16"]})"},
      {B::Classical, "DST-PORT,+443", R"({"port":[443]})"},
      {B::Classical, "SRC-PORT,65535", R"({"source_port":[65535]})"},
      {B::Classical, "PROCESS-NAME," + std::string(128, 'p'),
       R"({"process_name":[")" + std::string(128, 'p') + R"("]})"},
      {B::Classical, "PROCESS-NAME," + std::string(129, 'p'), std::string("!") + kNotEquivalent},
      {B::Classical, "NETWORK,udp", R"({"network":["udp"]})"},
      {B::Classical, "NETWORK,TCP", std::string("!") + kNotEquivalent},
      {B::Classical, "domain,a.com", std::string("!") + kNotEquivalent},
      {B::Classical, "GEOIP,CN", std::string("!") + kNotEquivalent},
      {B::Classical, "DOMAIN,*.a.com", std::string("!") + kNotEquivalent},
      {B::Classical, "IP-CIDR,10.0.0.0/8,no-resolve", std::string("!") + kExtra},
      {B::Classical, "DOMAIN, ", std::string("!") + kExtra},
      {B::Classical, "DOMAIN-KEYWORD,a\x7f", std::string("!") + kExtra},
      {B::Classical, "DOMAIN-KEYWORD,a\xc2\x9f", std::string("!") + kExtra},
      {B::Classical, "DST-PORT,0", "!Invalid port"},
      {B::Classical, "DST-PORT,65536", "!Invalid port"},
      {B::Classical, "DST-PORT,80-90", "!Invalid port"},
      {B::Classical, "SRC-PORT,-1", "!Invalid port"},
      {B::Classical, "a.com", "!Missing rule type in classical rule set"},
  };
  for (const auto& c : cases) {
    const auto got = convert_classical_rule(c.behavior, c.entry);
    if (c.json.starts_with("!")) {
      // ASSERT leaves the test on failure, which matters because error() may only be read from a
      // result that holds a refusal.
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(en(got.error()), c.json.substr(1)) << c.entry;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a converted rule.
      ASSERT_TRUE(got) << c.entry << ": " << en(got.error());
      // Comparing the dumped text pins the value types too: a port has to come out as 443 and not
      // as "443". The doubled backslashes in the expected regexes are JSON escaping; the regex
      // itself holds one.
      EXPECT_EQ(headless_rule_json(*got).dump(), c.json) << c.entry;
    }
  }
}

// One Message carries both languages, so each refusal needs only one trigger here: an empty label,
// an entry without a comma, an empty value, an unsupported type and port zero.
TEST(ConvertRuleSetEntry, ChineseMessages) {
  EXPECT_EQ(zh(convert_classical_rule(B::Domain, "a..b").error()), "域名或通配符无效");
  EXPECT_EQ(zh(convert_classical_rule(B::Classical, "x").error()), "classical 缺少规则类型");
  EXPECT_EQ(zh(convert_classical_rule(B::Classical, "DOMAIN,").error()), "规则参数为空或包含不支持的附加参数");
  EXPECT_EQ(zh(convert_classical_rule(B::Classical, "GEOIP,CN").error()),
            "规则类型、通配符或匹配参数不能在两个内核间等价转换");
  EXPECT_EQ(zh(convert_classical_rule(B::Classical, "DST-PORT,0").error()), "端口无效");
}

using Entries = std::vector<std::string>;

// Covers both input forms the parser reads: one entry per line, and YAML with a `payload` list.
TEST(ParseRuleSetContent, PlainTextAndPayloadForms) {
  // Byte-order marks, comments, blank lines and CRLF; duplicates keep their first place; case counts.
  const auto plain = parse_rule_set_content(
      "\xEF\xBB\xBF\xEF\xBB\xBF # list\r\n+.Foo.com\r\n// note\r\n\r\nbar.com\r\n+.Foo.com\r\n+.foo.com\r\n",
      B::Domain);
  ASSERT_TRUE(plain) << en(plain.error());
  // Four lines hold entries. The second "+.Foo.com" is dropped and "+.foo.com" stays, because
  // repeats are compared as written, before the conversion lowers the case; three entries remain.
  EXPECT_EQ(*plain, (Entries{"+.Foo.com", "bar.com", "+.foo.com"}));

  // Keys beside `payload` do not matter. The quoted entry keeps its outer spaces through the YAML
  // reader, so losing them shows that the parser trims payload entries as well.
  const auto payload =
      parse_rule_set_content("other: 1\npayload:\n  - ' DOMAIN,a.com '\n  - DST-PORT,80\n", B::Classical);
  ASSERT_TRUE(payload) << en(payload.error());
  EXPECT_EQ(*payload, (Entries{"DOMAIN,a.com", "DST-PORT,80"}));
}

// The rows follow the parser's stages: shape of the YAML, type of the payload items, number of
// entries, then the conversion of each entry, whose message gains the entry's number.
TEST(ParseRuleSetContent, RefusalsWithExactTexts) {
  struct Case {
    std::string text;
    B behavior;
    const char* english;
    const char* chinese;
  };
  // A top-level list and a mapping without a usable `payload` list get different messages. An
  // unquoted 443 is a YAML number and is refused before any conversion. In "# head, a.com, blank,
  // b..com" the bad entry is number 2, though it stands on the fourth line. In the plain-text
  // fallback "payload:" is itself entry 1, and its colon cannot be part of a domain.
  const Case cases[] = {
      {"- a.com\n- b.com\n", B::Domain, "YAML rule sets must be wrapped in `payload`", "YAML 规则集需要 payload 包装"},
      {"rules:\n  - a.com\n", B::Domain, "Rule-set YAML must contain a payload list",
       "规则集 YAML 必须包含 payload 列表"},
      {"payload: a.com\n", B::Domain, "Rule-set YAML must contain a payload list", "规则集 YAML 必须包含 payload 列表"},
      {"payload:\n  - DST-PORT,80\n  - 443\n", B::Classical, "Payload entries must be strings",
       "payload 条目必须是字符串"},
      {"payload: []\n", B::Domain, "Rule set must contain 1–50,000 entries", "规则集需包含 1–50000 条规则"},
      {"# only\n\n// comments\n", B::Domain, "Rule set must contain 1–50,000 entries", "规则集需包含 1–50000 条规则"},
      // The entry number counts entries only, not skipped lines.
      {"# head\na.com\n\nb..com\n", B::Domain, "Rule-set entry 2: Invalid domain or wildcard",
       "规则集第 2 条：域名或通配符无效"},
      // Text the YAML reader refuses (a tab inside an explicit key, a control character there) is
      // plain text, each line an entry.
      {"payload:\n  - a.com\n? a:\t?\n", B::Domain, "Rule-set entry 1: Invalid domain or wildcard",
       "规则集第 1 条：域名或通配符无效"},
      {"? \x02:\t?", B::Classical, "Rule-set entry 1: Missing rule type in classical rule set",
       "规则集第 1 条：classical 缺少规则类型"},
      // In payload mode nothing is skipped.
      {"payload:\n  - a.com\n  - '# x'\n", B::Domain, "Rule-set entry 2: Invalid domain or wildcard",
       "规则集第 2 条：域名或通配符无效"},
  };
  for (const auto& c : cases) {
    const auto got = parse_rule_set_content(c.text, c.behavior);
    // Guards the two error() calls below; the streamed text names the failing row.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(en(got.error()), c.english) << c.text;
    EXPECT_EQ(zh(got.error()), c.chinese) << c.text;
  }
}

TEST(ParseRuleSetContent, SizeAndCountLimits) {
  // Exactly 2 MiB is read; one more byte, even a trailing blank, is refused.
  std::string text = "a.com\n";
  // The entry takes 6 bytes, so 2,097,146 line feeds fill the rest. Blank lines are not entries,
  // so the padding reaches the byte limit without touching the entry limit.
  text += std::string(kRuleSetMaxBytes - text.size(), '\n');
  ASSERT_EQ(text.size(), kRuleSetMaxBytes);
  EXPECT_EQ(*parse_rule_set_content(text, B::Domain), Entries{"a.com"});
  // The space would vanish in trimming, so a refusal here shows that the raw size is what counts.
  text += ' ';
  EXPECT_EQ(en(parse_rule_set_content(text, B::Domain).error()), "Rule set exceeds 2 MiB");
  EXPECT_EQ(zh(parse_rule_set_content(text, B::Domain).error()), "规则集超过 2 MiB");

  // The count is taken before duplicates go.
  std::string many;
  // 50,000 lines of 6 bytes make 300,000 bytes, far below the size limit, so only the entry count
  // is under test.
  for (std::size_t i = 0; i < kRuleSetMaxEntries; ++i) many += "a.com\n";
  EXPECT_EQ(*parse_rule_set_content(many, B::Domain), Entries{"a.com"});
  // Entry 50,001 is refused even though the text still holds a single distinct entry.
  many += "a.com\n";
  EXPECT_EQ(en(parse_rule_set_content(many, B::Domain).error()), "Rule set must contain 1–50,000 entries");
}

}  // namespace
}  // namespace velmoran::core::rules
