// test-label: profiles
#include "core/share_links/subscription.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/share_links/test_support.h"

namespace velmoran::core::share_links {
namespace {

using test_support::b64;
using test_support::kUuid;
using test_support::vmess;
using test_support::wrapped;

const std::string kInvalidSyntax =
    "network: Invalid Clash YAML/JSON syntax; supports Clash YAML, sing-box JSON, Base64, and share-link lists";
const std::string kUnknownConfig =
    "network: Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, sing-box JSON, Base64, and "
    "share-link lists";
const std::string kUnrecognized =
    wrapped("unrecognized format; supported: Clash YAML, sing-box JSON, Base64, and share-link lists");

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string convert(std::string_view content, Language language = Language::English) {
  auto r = parse_subscription_content(content);
  return r ? *r : "ERR " + r.error().message().in(language);
}

// The node names of converted content, in order.
std::vector<std::string> names_of(std::string_view content) {
  auto r = parse_subscription_content(content);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message().in(Language::English));
  if (!r) return {};
  auto names = check_profile_content(*r);
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

TEST(SubscriptionContent, ConfigurationsComeBackByteForByte) {
  struct Case {
    std::string content;
    std::vector<std::string> names;
  } cases[] = {
      // A byte-order mark and blank lines in front stay in the content.
      {"\xEF\xBB\xBF\n\nproxies:\n  - {name: a, type: ss}\n  - {type: ss}\n  - name: 7\n", {"a"}},
      // Marks after blank lines too: the content check and every later reader see the document
      // that detection saw.
      {"  \n\xEF\xBB\xBF\xEF\xBB\xBF\n\nproxies: [{name: b}]\n", {"b"}},
      {"\n\n\xEF\xBB\xBFproxies: [{name: c}]\n", {"c"}},
      {"proxies: []\nproxy-groups: []\n", {}},
      // sing-box: the outbound tags, also when `proxies` is present too.
      {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"vless","tag":"v"},{"type":"block"}],"proxies":[{"name":"p"}]})",
       {"d", "v"}},
      // Tags are looked through, on the document, the list and the values.
      {"!cfg\nproxies: !list\n  - !node {name: !n x}\n", {"x"}},
      // A configuration whose proxies list holds share links stays a configuration.
      {"proxies:\n  - name: a\n# trojan://pw@h:443\n", {"a"}},
      // Names are those of the content as given, trailing line breaks and all.
      {"proxies:\n  - name: |+\n      k\n\n \n", {"k\n\n\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.content), c.content);
    auto names = check_profile_content(c.content);
    ASSERT_TRUE(names.has_value()) << c.content;
    EXPECT_EQ(*names, c.names) << c.content;
    auto converted = convert_subscription_content(c.content);
    ASSERT_TRUE(converted.has_value()) << c.content;
    EXPECT_EQ(converted->names, c.names) << c.content;
  }
}

TEST(SubscriptionContent, RefusalsAndTheirTexts) {
  const std::string bad_link_list = "trojan://pw@h:443#ok\n\nfoo://x\n";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", wrapped("list contains no nodes")},
      {" \r\n\t\n", wrapped("list contains no nodes")},
      {"\xEF\xBB\xBF", wrapped("list contains no nodes")},
      {"proxy-providers:\n  p: {type: http}\n", kUnknownConfig},
      {"proxies: {a: 1}\n", kUnknownConfig},
      {R"({"outbounds":{"tag":"x"}})", kUnknownConfig},
      // A native V2Ray configuration, even with `proxies` beside it.
      {R"({"outbounds":[{"tag":"a"},{"protocol":"vmess"}],"proxies":[]})",
       wrapped("Detected native V2Ray JSON, which is not supported; use a share-link list instead")},
      {"abcd", kUnrecognized},  // Base64, but the bytes are not UTF-8
      {"not base64!", kUnrecognized},
      {"just: a mapping\n", kUnrecognized},
      {"[1, 2]", kUnrecognized},
      // Lines count from the first line of the cleaned text, blank ones included.
      {"\n\n" + bad_link_list,
       wrapped("URI line 3 failed to parse: " +
               wrapped("unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)"))},
      // No comment syntax: a "#" line is parsed, and fails.
      {"# my nodes\ntrojan://pw@h:443", wrapped("URI line 1 failed to parse: " + wrapped("line is not a share link"))},
      // Decoded Base64 keeps its own blank lines in the count.
      {b64("\r\n\r\ntrojan://pw@h:443\r\ntrojan://pw@h"),
       wrapped("Base64 line 4 failed to parse: " + wrapped("missing or invalid port"))},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.content), "ERR " + c.error) << c.content;

  EXPECT_EQ(check_profile_content("a: [").error().message().in(Language::English), kInvalidSyntax);
  EXPECT_EQ(check_profile_content("- a\n").error().message().in(Language::English), kUnknownConfig);
  EXPECT_EQ(check_profile_content("a: [").error().message().in(Language::Chinese),
            "network: Clash YAML/JSON 配置语法无效；支持 Clash YAML、sing-box JSON、Base64 与分享链接列表");
  EXPECT_EQ(convert("foo://x", Language::Chinese),
            "ERR network: 分享订阅：URI 第 1 行解析失败：network: 分享订阅：未支持的 URI 协议；当前支持 "
            "ss/vmess/trojan/vless/hy2(hysteria2)/tuic（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC "
            "仅限对应协议；不支持的参数不会被忽略）（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC "
            "仅限对应协议；不支持的参数不会被忽略）");
  EXPECT_EQ(convert("abcd", Language::Chinese),
            "ERR network: 分享订阅：无法识别格式；支持 Clash YAML、sing-box JSON、Base64 和分享链接列表（支持 "
            "ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）");
}

TEST(SubscriptionContent, TextThatIsNotYamlKeepsItsYamlErrorUnlessItIsALinkList) {
  // A configuration that fails to read is not taken for a list because a link appears in it.
  const std::string broken = "# nodes from https://sub.example/s\nproxies: [{name: a, type: ss}\n";
  const std::string error = convert(broken);
  EXPECT_TRUE(error.starts_with("ERR yaml: ")) << error;
  EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  EXPECT_EQ(convert("port: 7890 # see https://x\nproxies: [\n").substr(0, 10), "ERR yaml: ");
  // A list stays a list, even when a later line is not YAML either.
  EXPECT_EQ(convert("trojan://pw@h:443#ok\nkey: [1\n"),
            "ERR " + wrapped("URI line 2 failed to parse: " + wrapped("line is not a share link")));
  // Text that is neither YAML nor Base64 nor a list names what the reader found.
  EXPECT_TRUE(convert("a: b: c").starts_with("ERR yaml: ")) << convert("a: b: c");
  // So does text of Base64 characters only that does not decode (five of them never do).
  EXPECT_TRUE(convert("- a\nbcd").starts_with("ERR yaml: ")) << convert("- a\nbcd");
}

TEST(SubscriptionContent, AClashFileWithItsProxiesOnOneLongLine) {
  // 900 nodes on one flow line, and a link in a comment: a configuration, read whole.
  std::string nodes;
  for (int i = 0; i < 900; ++i)
    nodes += fmt::format(
        "{}{{name: \"HK {:04d}\", type: ss, server: n{}.example.net, port: {}, cipher: aes-128-gcm, "
        "password: pw{}}}",
        i ? ", " : "", i, i, 10000 + i, i);
  for (const std::string& text : {"# from https://sub.example/s\nproxies: [" + nodes + "]\nrules: [MATCH,DIRECT]\n",
                                  "# from https://sub.example/s\nproxies:\n  [" + nodes + "]\n"}) {
    ASSERT_GT(text.size(), 65'536u);
    EXPECT_EQ(convert(text), text);
    auto names = check_profile_content(text);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->size(), 900u);
    EXPECT_EQ(names->back(), "HK 0899");
  }
}

TEST(SubscriptionContent, SizeLimitIsTestedFirst) {
  const std::string head = "proxies: []\n#";
  std::string content = head + std::string(kMaxContentBytes - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(content.size(), kMaxContentBytes);
  EXPECT_EQ(convert(content), content);
  content.push_back('\n');
  EXPECT_EQ(convert(content), "ERR " + wrapped("content exceeds 8 MiB"));
}

TEST(SubscriptionContent, ListNamesAreUniqueAndAvoidReservedNames) {
  const std::string t = "trojan://pw@h:443#";
  struct Case {
    std::vector<std::string> fragments;
    std::vector<std::string> names;
  } cases[] = {
      {{"HK", "HK", "HK", "HK%20(2)"}, {"HK", "HK (2)", "HK (3)", "HK (2) (2)"}},
      {{"HK%20(2)", "HK", "HK", "HK"}, {"HK (2)", "HK", "HK (3)", "HK (4)"}},
      {{"DIRECT", "direct", "%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9", "REJECT", "DIRECT", "DIRECT%20(2)"},
       {"DIRECT (2)", "direct", "节点选择 (2)", "REJECT (2)", "DIRECT (3)", "DIRECT (2) (2)"}},
      {{"", "", "Node"}, {"Node", "Node (2)", "Node (3)"}},
  };
  for (const auto& c : cases) {
    std::string list;
    for (const auto& f : c.fragments) list += t + f + "\n";
    EXPECT_EQ(names_of(list), c.names) << list;
  }
  // Without a fragment a link is named by its scheme; a vmess link without ps is "VMess".
  EXPECT_EQ(names_of("trojan://pw@h:443\n" + vmess(R"({"add":"a","port":1,"id":")" + std::string(kUuid) + R"("})")),
            (std::vector<std::string>{"trojan", "VMess"}));
}

TEST(SubscriptionContent, ListBecomesAClashConfiguration) {
  const std::string list = vmess(R"({"ps":"V","add":"a.example","port":443,"id":")" + std::string(kUuid) +
                                 R"(","aid":2,"scy":"auto","tls":"tls"})") +
                           "\r\n  trojan://pw@b.example:443?sni=s#T  \r\n";
  EXPECT_EQ(convert(list),
            "proxies:\n"
            "  - alterId: 2\n    cipher: auto\n    name: V\n    port: 443\n    server: a.example\n    tls: true\n"
            "    type: vmess\n    uuid: " +
                std::string(kUuid) +
                "\n"
                "  - name: T\n    password: pw\n    port: 443\n    server: b.example\n    servername: s\n    sni: s\n"
                "    type: trojan\n"
                "proxy-groups:\n  - name: 节点选择\n    proxies:\n      - V\n      - T\n    type: select\n"
                "rules:\n  - MATCH,节点选择\n");
}

TEST(SubscriptionContent, Base64SubscriptionFixture) {
  const std::string dir = VELMORAN_SOURCE_DIR "/core/share_links/testdata/";
  const std::string body = read_file(dir + "base64_subscription.txt");
  const std::string expected = read_file(dir + "base64_subscription.yaml");
  ASSERT_FALSE(body.empty());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(convert(body), expected);
  // Decoded text is always a list: a Base64 body holding a configuration is not one.
  EXPECT_EQ(convert(b64("proxies: []\n")),
            "ERR " + wrapped("Base64 line 1 failed to parse: " + wrapped("line is not a share link")));
}

TEST(SubscriptionContent, NodeLimit) {
  std::string list;
  for (std::size_t i = 0; i < kMaxListNodes; ++i) list += "trojan://pw@h:443#n\n";
  const std::string full = list + "\n \n";
  const auto names = names_of(full);
  ASSERT_EQ(names.size(), kMaxListNodes);
  EXPECT_EQ(names.front(), "n");
  EXPECT_EQ(names.back(), "n (4096)");
  // The 4097th non-blank line is refused before it is parsed, whatever it holds.
  EXPECT_EQ(convert(full + "not a link\n"), "ERR " + wrapped("node count exceeds 4096"));
}

}  // namespace
}  // namespace velmoran::core::share_links
