// test-label: notices
#include "core/notices/redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::core::notices {
namespace {

// One table row: the input text and the exact text redact_message must answer. The label only
// appears in the failure message, next to the input.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ, so a failing row is reported and the rows after it still run.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(redact_message(c.input), c.expected) << c.what << ": " << c.input;
}

TEST(Redaction, Urls) {
  run_table({
      {"https with token in path and query", "Fetch https://sub.example.com/api/v1/client/abc?token=s3cr3t failed",
       "Fetch https://sub.example.com/[redacted] failed"},
      {"upper-case scheme and host, other port", "GET HTTPS://SUB.Example.COM:8443/x/y ok",
       "GET https://sub.example.com:8443/[redacted] ok"},
      {"default port written out", "http://a.example:80/list", "http://a.example/[redacted]"},
      {"https default port written out", "https://a.example:443/list", "https://a.example/[redacted]"},
      {"ip host", "http://192.168.1.1:9090/ui", "http://192.168.1.1:9090/[redacted]"},
      {"user and password", "see http://user:pw@a.example/x", "see [redacted URL]"},
      {"user only", "http://user@a.example/", "[redacted URL]"},
      {"password only", "https://:pw@a.example/", "[redacted URL]"},
      {"ftp", "mirror ftp://files.example/pub/x.tar", "mirror [redacted URL]"},
      {"websocket", "ws://127.0.0.1:9090/traffic?token=x", "[redacted URL]"},
      {"proxy share link", "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#node", "[redacted URL]"},
      {"vmess share link", "import vmess://eyJhZGQiOiIxLjIuMy40In0= done", "import [redacted URL] done"},
      {"invalid port", "https://a.example:99999/x", "[redacted URL]"},
      {"invalid ipv6 host", "http://[::1/x", "[redacted URL]"},
      {"IDN host becomes its ASCII form", "订阅 https://bücher.example/sub?t=1 失败",
       "订阅 https://xn--bcher-kva.example/[redacted] 失败"},
      {"IDN host in two scripts", "https://例え.テスト/パス", "https://xn--r8jz45g.xn--zckzah/[redacted]"},
      {"stops at quotes and angle brackets", R"(url="https://a.example/x?y" <http://b.example/z>)",
       R"(url="https://a.example/[redacted]" <http://b.example/[redacted]>)"},
      {"stops at Unicode white space", "链接\u3000https://a.example/x\u00a0https://b.example/y\u2003结束",
       "链接\u3000https://a.example/[redacted]\u00a0https://b.example/[redacted]\u2003结束"},
      {"two URLs", "from http://a.example/1 to https://b.example:8080/2",
       "from http://a.example/[redacted] to https://b.example:8080/[redacted]"},
      {"URL inside an assignment loses its whole value", "subscription_token=https://a.example/x?y=1 next",
       "subscription_token=[redacted] next"},
  });
}

// The bearer pass runs before the assignment pass, which explains the doubled mask in the first
// row: "Authorization: Bearer [redacted]" is then read as a key whose value is the single word
// "Bearer", and that word is masked too. For "Basic" the pattern takes both words as one value, so
// only one mask remains, and the value stops at the "\r".
TEST(Redaction, BearerTokens) {
  run_table({
      {"header line: token, then header value", "Authorization: Bearer abc.def-123",
       "Authorization: [redacted] [redacted]"},
      {"lower case, ends at comma", "sent bearer xyz, retrying", "sent Bearer [redacted], retrying"},
      {"upper case with tab, ends at semicolon", "BEARER\ttok;next", "Bearer [redacted];next"},
      {"inside JSON, ends at quote", R"({"h":"Bearer q.w.e"})", R"({"h":"Bearer [redacted]"})"},
      {"word bearer without token", "the bearer", "the bearer"},
      {"basic credentials of a header are masked whole", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nHost: x",
       "Proxy-Authorization: [redacted]\r\nHost: x"},
  });
}

// Some of these words are not spelled out in the pattern: "access_token" matches through its
// ending "token", "PrivateKey" because the separator between words is optional and letter case is
// ignored. A new key word in the pattern belongs in this list as well.
TEST(Redaction, EveryKeyWordInBothForms) {
  const std::vector<std::string> words = {
      "token",          "secret",         "password",     "passwd",  "authorization", "apikey",
      "api_key",        "api-key",        "access_token", "uuid",    "private-key",   "private_key",
      "pre-shared-key", "pre_shared_key", "psk",          "auth",    "auth-str",      "auth_str",
      "passphrase",     "PrivateKey",     "PresharedKey", "PASSWORD"};
  // The three forms end the value in different ways: at a semicolon, at a blank and at the end of
  // the text. Blanks around the separator belong to the kept group, so "psk = s3cr3t" becomes "psk
  // = [redacted]" with its spacing intact.
  for (const std::string& w : words) {
    EXPECT_EQ(redact_message(w + "=s3cr3t;rest"), w + "=[redacted];rest") << w;
    EXPECT_EQ(redact_message("  " + w + ": s3cr3t tail"), "  " + w + ": [redacted] tail") << w;
    EXPECT_EQ(redact_message(w + " = s3cr3t"), w + " = [redacted]") << w;
  }
}

// An optional quote after the key is kept with the key, while quotes around the value are part of
// the value and go with it, so masked JSON reads "uuid": [redacted] without quotes. Unquoted
// values end at white space, comma, semicolon, ampersand or closing brace. The last two rows stay
// as they are because the separator must follow the key word directly: in "author:" the letters
// "or" stand between "auth" and the colon.
TEST(Redaction, AssignmentValues) {
  run_table({
      {"value ends at semicolon; the rest stays", "password=hunter2; user=bob", "password=[redacted]; user=bob"},
      {"single-quoted value with blanks", "password='a b c' next", "password=[redacted] next"},
      {"double-quoted JSON value", R"({"uuid": "b831381d-6324-4d53", "port": 443})",
       R"({"uuid": [redacted], "port": 443})"},
      {"JSON keys of a proxy", R"({"private_key":"kX1=","pre_shared_key":"p2="})",
       R"({"private_key":[redacted],"pre_shared_key":[redacted]})"},
      {"query-string pairs", "a?password=abc&token=def&x=1", "a?password=[redacted]&token=[redacted]&x=1"},
      {"value ends at a closing brace", "{auth=xyz}", "{auth=[redacted]}"},
      {"YAML proxy entry", "- {name: n1, type: hysteria, auth-str: k3y, psk: abc, uuid: 1-2-3}",
       "- {name: n1, type: hysteria, auth-str: [redacted], psk: [redacted], uuid: [redacted]}"},
      {"Unicode around the assignment", "错误：password=密码123 已拒绝", "错误：password=[redacted] 已拒绝"},
      {"key word without a separator stays", "the secret here: nothing", "the secret here: nothing"},
      {"longer names that only contain a key word stay", "author: Jo, tokens 5", "author: Jo, tokens 5"},
  });
}

TEST(Redaction, PlainTextAndLength) {
  EXPECT_EQ(redact_message(""), "");
  const std::string plain = "端口 7890 已被占用 — port in use ✓";
  EXPECT_EQ(redact_message(plain), plain);
  // Ill-formed bytes pass through; the secrets beside them are still found.
  EXPECT_EQ(redact_message("bad \xff\xfe token=abc https://a.example/x \xc3"),
            "bad \xff\xfe token=[redacted] https://a.example/[redacted] \xc3");

  // A run of one letter matches none of the patterns, so only the cut acts here; the second text
  // sits exactly on the limit and must keep its last character.
  const std::string ten_thousand(10000, 'x');
  EXPECT_EQ(redact_message(ten_thousand), std::string(8000, 'x'));
  const std::string exact(8000, 'y');
  EXPECT_EQ(redact_message(exact), exact);

  // The cut counts characters and never splits one.
  std::string two_byte;
  // Each "é" takes two bytes in UTF-8: 9000 of them are 18000 bytes, and the 8000 that are kept
  // make 16000. A limit counted in bytes would keep only 4000.
  for (int i = 0; i < 9000; ++i) two_byte += "é";
  const std::string cut = redact_message(two_byte);
  EXPECT_EQ(cut.size(), 16000u);
  EXPECT_EQ(cut, two_byte.substr(0, 16000));
  // The first emoji is character 8000 and stays whole, although the result is then 8003 bytes
  // long; the second is character 8001 and goes.
  std::string mixed = std::string(7999, 'a') + "😀😀";
  EXPECT_EQ(redact_message(mixed), std::string(7999, 'a') + "😀");

  // Redaction comes before the cut: a long secret URL shrinks and nothing after it is lost.
  const std::string long_url = "https://a.example/" + std::string(9000, 'q') + " end";
  // The input has 9022 characters and the masked text 32, so the limit is not reached. Cutting
  // first would have dropped " end".
  EXPECT_EQ(redact_message(long_url), "https://a.example/[redacted] end");
}

}  // namespace
}  // namespace velmoran::core::notices
