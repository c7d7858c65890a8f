// test-label: rules
#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/rule_sets/rule_set_url.h"

namespace velmoran::core::rules {
namespace {

using test_support::en;
using test_support::zh;

// Runs a table of inputs through validate_rule_set_url and compares the normalized URL or the
// English refusal, then checks the Chinese wording of both refusals.
TEST(RuleSetUrl, NormalizesOrRefusesEachForm) {
  const char* const kInvalid = "Invalid rule-set URL";
  const char* const kNotHttp = "Rule sets require an HTTP(S) URL without embedded credentials";
  struct Case {
    const char* input;
    const char* expected;  // the normalized URL, or the message
    bool ok;
  };
  // In the first row the surrounding blanks, the default port 443 and the fragment go and scheme
  // and host turn lowercase; port 8080 stays in the third.
  const Case cases[] = {
      {"  HTTPS://Rules.Example.COM:443/a/b.yaml#frag \t", "https://rules.example.com/a/b.yaml", true},
      {"http://example.com", "http://example.com/", true},
      {"http://example.com:8080/x?y=1", "http://example.com:8080/x?y=1", true},
      {"\u3000https://example.com/r.txt\u3000", "https://example.com/r.txt", true},
      {"ftp://example.com/r.txt", kNotHttp, false},
      {"file:///etc/passwd", kNotHttp, false},
      {"https://user@example.com/r.txt", kNotHttp, false},
      {"https://:secret@example.com/r.txt", kNotHttp, false},
      {"example.com/rules.yaml", kInvalid, false},
      {"https://", kInvalid, false},
      {"", kInvalid, false},
  };
  for (const auto& c : cases) {
    auto got = validate_rule_set_url(c.input);
    // An assertion, not an expectation: after a mismatch the branches below would dereference an
    // empty result or ask a successful one for its error.
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    if (c.ok)
      EXPECT_EQ(*got, c.expected) << c.input;
    else
      EXPECT_EQ(en(got.error()), c.expected) << c.input;
  }
  // The table reads refusals through en() only, so their Chinese halves are compared here.
  EXPECT_EQ(zh(validate_rule_set_url("ftp://x").error()), "规则集仅支持不含用户凭据的 HTTP(S) URL");
  EXPECT_EQ(zh(validate_rule_set_url("nope").error()), "规则集 URL 无效");
}

}  // namespace
}  // namespace velmoran::core::rules
