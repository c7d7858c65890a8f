// test-label: url
// The URL behaviours the rest of the application relies on: origins for redaction and deep-link
// confirmation, IDN hosts, credentials, share-link URLs with non-special schemes, the host parser
// for rule domains, and form-urlencoded data.
#include <gtest/gtest.h>

#include "core/url/url.h"

namespace velmoran::core::url {
namespace {

TEST(Url, OriginDropsDefaultPortAndLowercases) {
  struct Case {
    std::string_view input;
    std::string_view origin;
  };
  const Case cases[] = {
      {"HTTPS://Sub.Example.COM:443/path?token=abc#frag", "https://sub.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:8443/x", "http://example.com:8443"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://[::FFFF:1.2.3.4]:8080/", "http://[::ffff:102:304]:8080"},
      {"https://0x7f.1/", "https://127.0.0.1"},
      {"blob:https://example.com:443/id", "https://example.com"},
      {"ftp://example.com/", "ftp://example.com"},
      {"file:///tmp/x", "null"},
      {"trojan://pw@host:443", "null"},
      {"blob:ws://example.com/", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->origin().serialize(), c.origin) << c.input;
  }
}

TEST(Url, IdnHostsBecomePunycode) {
  auto url = Url::parse("https://Bücher.example/ü?ü#ü");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->hostname(), "xn--bcher-kva.example");
  EXPECT_EQ(url->href(), "https://xn--bcher-kva.example/%C3%BC?%C3%BC#%C3%BC");
  EXPECT_EQ(domain_to_unicode("xn--bcher-kva.example"), "bücher.example");
  // Full stops of other scripts separate labels; a host that maps to a forbidden character fails.
  EXPECT_EQ(Url::parse("http://例え。テスト/")->hostname(), "xn--r8jz45g.xn--zckzah");
  EXPECT_FALSE(Url::parse("http://a\xE2\x80\x8D\xCC\x81.com/").has_value());  // joiner out of context
  EXPECT_FALSE(Url::parse("http://www.example.com\xE2\xA9\xB4"
                          "80/")
                   .has_value());
}

TEST(Url, Credentials) {
  auto url = Url::parse("https://us er:p@ss:w@host.example/");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%40ss%3Aw");
  EXPECT_EQ(url->hostname(), "host.example");
  EXPECT_EQ(url->href(), "https://us%20er:p%40ss%3Aw@host.example/");
  EXPECT_FALSE(Url::parse("https://example.com/")->has_credentials());
  EXPECT_EQ(Url::parse("http://user@/x").error(), UrlError::missing_credentials_host);
}

// Share links are URLs of non-special schemes: the host keeps its case, IPv6 keeps its brackets,
// the port is range-checked and user information stays percent-encoded as written.
TEST(Url, NonSpecialShareLinkComponents) {
  auto url = Url::parse("trojan://pass%3Aword@Example.COM:8443/?sni=a.example&type=ws#My%20Node");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username(), "pass%3Aword");
  EXPECT_EQ(url->hostname(), "Example.COM");
  EXPECT_EQ(url->host_record()->kind, HostKind::opaque);
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->pathname(), "/");
  EXPECT_EQ(*url->query(), "sni=a.example&type=ws");
  EXPECT_EQ(*url->fragment(), "My%20Node");

  auto v6 = Url::parse("vless://id@[2001:DB8::1]:443?x=1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname(), "[2001:db8::1]");
  EXPECT_EQ(v6->pathname(), "");

  EXPECT_EQ(Url::parse("hy2://pw@host:65536").error(), UrlError::invalid_port);
  EXPECT_EQ(Url::parse("hy2://pw@host:65535")->port_number(), 65535);
  EXPECT_EQ(Url::parse("tuic://id@ho st:1").error(), UrlError::invalid_host);
  EXPECT_FALSE(Url::parse("tuic://id@[::1:443").has_value());
  EXPECT_FALSE(Url::parse("ss:").value().host_record().has_value());
}

TEST(Url, HostParserKinds) {
  struct Case {
    std::string_view input;
    std::optional<HostKind> kind;  // absent: failure
    std::string_view text;
  };
  const Case cases[] = {
      {"Example.COM", HostKind::domain, "example.com"},
      {"ex_ample.com", HostKind::domain, "ex_ample.com"},
      {"%65xample.com", HostKind::domain, "example.com"},
      {"1.2.3.4", HostKind::ipv4, "1.2.3.4"},
      {"1234", HostKind::ipv4, "0.0.4.210"},
      {"0x7F.0.0.1.", HostKind::ipv4, "127.0.0.1"},
      {"1.2.3.256", std::nullopt, ""},
      {"1.2.3.09", std::nullopt, ""},
      {"a.b.1", std::nullopt, ""},
      {"[::1]", HostKind::ipv6, "[::1]"},
      {"[1:0:0:2:0:0:0:3]", HostKind::ipv6, "[1:0:0:2::3]"},
      {"[1::2::3]", std::nullopt, ""},
      {"a b", std::nullopt, ""},
      {"a%2Fb", std::nullopt, ""},
      {"*.example.com", HostKind::domain, "*.example.com"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto host = parse_host(c.input);
    if (!c.kind) {
      EXPECT_FALSE(host.has_value()) << c.input << " -> " << (host ? host->text : "");
      continue;
    }
    ASSERT_TRUE(host.has_value()) << c.input;
    EXPECT_EQ(host->kind, *c.kind) << c.input;
    EXPECT_EQ(host->text, c.text) << c.input;
  }
  EXPECT_EQ(parse_host("10.0.0.1")->ipv4, 0x0A000001u);
}

TEST(Url, FormUrlencodedDecoding) {
  // "+" is a space, escapes decode after it, bad escapes stay literal, bad UTF-8 becomes U+FFFD,
  // empty pieces are skipped and a piece without "=" has an empty value.
  FormPairs pairs = parse_form_urlencoded("a+b=c%2Bd+e&&x=%zz%4&%FF=%E4%BD%A0&flag&=v&k=1=2&");
  FormPairs expected = {{"a b", "c+d e"}, {"x", "%zz%4"}, {"\xEF\xBF\xBD", "你"},
                        {"flag", ""},     {"", "v"},      {"k", "1=2"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(Url, DeepLinkQueryCarriesUrl) {
  auto link = Url::parse("velmoran://import?x=1&&url=https%3A%2F%2FSub.example.com%3A8443%2Fs%3Fa%3D1%2Bb+c&url=other");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->scheme(), "velmoran");
  EXPECT_EQ(link->hostname(), "import");
  SearchParams params(link->search());
  EXPECT_EQ(params.get("url"), "https://Sub.example.com:8443/s?a=1+b c");
  EXPECT_EQ(params.get_all("url").size(), 2u);
  EXPECT_FALSE(params.has("missing"));
  auto carried = Url::parse(*params.get("url"));
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->href(), "https://sub.example.com:8443/s?a=1+b%20c");
  EXPECT_EQ(carried->origin().serialize(), "https://sub.example.com:8443");
}

TEST(Url, FormUrlencodedSerializing) {
  EXPECT_EQ(serialize_form_urlencoded({{"url", "http://a.example/p?q=1&r=2"}, {"timeout", "3000"}}),
            "url=http%3A%2F%2Fa.example%2Fp%3Fq%3D1%26r%3D2&timeout=3000");
  // Letters, digits and *-._ stay; a space is "+"; every other byte is an upper-case escape.
  EXPECT_EQ(percent_encode("Az09*-._ ~!'()é", EncodeSet::form_urlencoded), "Az09*-._+%7E%21%27%28%29%C3%A9");
  SearchParams params;
  params.append("name", "a b&c");
  params.append("", "");
  EXPECT_EQ(params.to_string(), "name=a+b%26c&=");
  // Round trip through the parser.
  EXPECT_EQ(parse_form_urlencoded(params.to_string()), params.pairs());
}

TEST(Url, RelativeResolutionAndBaseErrors) {
  EXPECT_EQ(Url::parse("../c/./d?q#f", "http://h/a/b/e")->href(), "http://h/a/c/d?q#f");
  EXPECT_EQ(Url::parse("//other:81", "https://h/a")->href(), "https://other:81/");
  EXPECT_EQ(Url::parse("relative").error(), UrlError::missing_scheme);
  EXPECT_EQ(Url::parse("x", "not a base").error(), UrlError::missing_scheme);
  EXPECT_EQ(Url::parse("https://h/a#frag")->href(true), "https://h/a");
}

// A reference without an authority takes the base's path and query; a query or fragment of its
// own replaces what follows them, and a path drops the base's query.
TEST(Url, ReferencesInheritTheBasePathAndQuery) {
  struct Case {
    const char* input;
    const char* base;
    const char* href;
  };
  const Case cases[] = {
      {"", "http://h/a/b?q#f", "http://h/a/b?q"},     {"?x", "http://h/a/b?q#f", "http://h/a/b?x"},
      {"#g", "http://h/a/b?q#f", "http://h/a/b?q#g"}, {"c", "http://h/a/b?q#f", "http://h/a/c"},
      {"", "file:///a/b?q#f", "file:///a/b?q"},       {"?y", "file:///a/b?q", "file:///a/b?y"},
      {"#g", "file:///a/b?q", "file:///a/b?q#g"},     {"c", "file:///a/b?q", "file:///a/c"},
      {"C|/x", "file:///a/b?q", "file:///C:/x"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input, c.base);
    ASSERT_TRUE(url) << c.input << " against " << c.base;
    EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
  }
}

}  // namespace
}  // namespace velmoran::core::url
