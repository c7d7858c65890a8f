// test-label: render
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/test_support.h"
#include "core/render/dns_settings.h"

namespace velmoran::core::render {
namespace {

using test_support::en;
using test_support::zh;

// These English messages are compared whole, so a change of wording in the checks has to be made
// here too. kEmpty, kPort and kPath also serve the settings test, which expects the answer for a
// bad entry to come through unchanged.
const std::string kEmpty = "DNS upstream cannot be empty";
const std::string kScheme = "Unsupported DNS upstream protocol (supported: https/tls/udp)";
const std::string kChars = "DNS upstream contains unsupported whitespace, credentials, query parameters, or fragments";
const std::string kUrl = "Invalid DNS upstream address or port";
const std::string kHost = "DNS upstream is missing a valid server address (wrap IPv6 in brackets)";
const std::string kPort = "DNS upstream port must be within 1–65535";
const std::string kPath = "Paths are only supported for HTTPS DNS";

TEST(DnsUpstream, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::string scheme_or_error;  // the scheme when accepted, else the message
    // An empty host marks a row whose text must be refused, so a refused row needs just two values
    // and an accepted one must name its host.
    std::string host = {};
    std::uint16_t port = 0;
    std::optional<std::string> path = std::nullopt;
  };
  const Case cases[] = {
      {"192.0.2.1", "udp", "192.0.2.1", 53},
      {"  udp://192.0.2.1:5353 ", "udp", "192.0.2.1", 5353},
      {"tls://dns.example", "tls", "dns.example", 853},
      {"tls://DNS.Example", "tls", "dns.example", 853},
      {"tls://dns.b\u00fccher.example", "tls", "dns.xn--bcher-kva.example", 853},
      {"udp://999.1.1.1", kHost},
      {"https://dns.example", "https", "dns.example", 443},
      {"https://dns.example/dns-query", "https", "dns.example", 443, "/dns-query"},
      {"https://dns.example:8443/", "https", "dns.example", 8443, "/"},
      {"https://1.1.1.1/dns-query", "https", "1.1.1.1", 443, "/dns-query"},
      {"tls://[2001:db8::1]:853", "tls", "2001:db8::1", 853},
      {"[2001:db8::1]", "udp", "2001:db8::1", 53},
      {"", kEmpty},
      {" \t ", kEmpty},
      {"quic://dns.example", kScheme},
      {"HTTPS://dns.example", kScheme},
      {"https://user@dns.example", kChars},
      {"https://dns.example/q?x=1", kChars},
      {"udp://8.8.8.8#frag", kChars},
      {"tls://dns.\u00a0example", kChars},  // Unicode white space inside
      {"https://" + std::string(2048, 'a'), kChars},
      {"udp://192.0.2.1:70000", kUrl},
      {"tls://2001:db8::1:853", kUrl},
      {"https://", kUrl},
      {"udp://", kHost},
      {"udp://192.0.2.1:0", kPort},
      {"udp://192.0.2.1/", kPath},
      {"tls://dns.example/dns-query", kPath},
  };
  for (const auto& c : cases) {
    auto r = validate_dns_upstream(c.text);
    // A refused row ends here, because the checks further down read through r, which holds no
    // upstream after a refusal.
    if (c.host.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(en(r.error()), c.scheme_or_error) << c.text;
      continue;
    }
    // The assertion stops the test before r is dereferenced. The argument of en() is only
    // evaluated when the assertion fails, which is when r holds an error.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << en(r.error());
    EXPECT_EQ(r->scheme, c.scheme_or_error) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->path, c.path) << c.text;
  }
  EXPECT_EQ(zh(validate_dns_upstream("udp://192.0.2.1:0").error()), "DNS 上游端口必须在 1–65535 范围内");
}

// Builds settings in custom mode. The braces fill DnsSettings by position, so the order mode,
// proxy, direct, bootstrap must stay the same as the order of its members; three lists of one type
// would swap without a compile error.
DnsSettings custom(std::vector<std::string> proxy, std::vector<std::string> direct,
                   std::vector<std::string> bootstrap = {}) {
  return {DnsMode::Custom, std::move(proxy), std::move(direct), std::move(bootstrap)};
}

TEST(DnsSettingsValidation, PerEngine) {
  // One entry more than the limit of 8, so a row that uses it is refused for the count although
  // each address is valid.
  const std::vector<std::string> nine(9, "192.0.2.1");
  const auto M = EngineKind::Mihomo;
  const auto S = EngineKind::Singbox;
  struct Case {
    DnsSettings dns;
    EngineKind engine;
    // No value means that the settings are accepted; otherwise the English message.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {{DnsMode::Inherit, nine, {}, {"bad://"}}, S, std::nullopt},
      {custom(nine, {"192.0.2.53"}), M, "At most 8 DNS upstreams per category"},
      {custom({"https://dns.example/dns-query"}, nine), M, "At most 8 DNS upstreams per category"},
      {custom({}, {}, {"192.0.2.1"}), M, "Custom DNS requires at least one upstream (proxy or direct)"},
      {custom({"udp://x:0"}, {}), M, kPort},  // the proxy entries are parsed before the emptiness test
      {custom({"192.0.2.1"}, {"tls://a/b"}), M, kPath},
      {custom({"192.0.2.1"}, {"192.0.2.2"}, {""}), M, kEmpty},
      {custom({"https://dns.example/dns-query"}, {}), M,
       "Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops"},
      {custom({"https://dns.example/dns-query"}, {}, {"192.0.2.1"}), M, std::nullopt},
      {custom({}, {"192.0.2.53", "192.0.2.54"}), M, std::nullopt},
      {custom({"https://dns.example/dns-query"}, {"192.0.2.53"}, {"192.0.2.1"}), S,
       "sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit profile DNS"},
      {custom({"tls://a.example", "tls://b.example"}, {"192.0.2.53"}), S,
       "sing-box custom DNS requires one proxy upstream and one direct upstream; multiple upstreams are not supported "
       "yet"},
      {custom({}, {"192.0.2.53"}), S,
       "sing-box custom DNS requires one proxy upstream and one direct upstream; multiple upstreams are not supported "
       "yet"},
      {custom({"tls://a.example"}, {"https://dns.example/dns-query"}), S,
       "sing-box direct DNS must use an IP address to avoid resolution loops"},
      {custom({"tls://a.example"}, {"udp://[2001:db8::53]"}), S, std::nullopt},
      {custom({"tls://a.example"}, {"192.0.2.53"}), S, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first proxy entry labels a failing row. The emptiness test is needed because some rows
    // have no proxy entry to index.
    EXPECT_EQ(en(validate_dns_settings(c.dns, c.engine)), c.answer)
        << (c.dns.proxy_nameservers.empty() ? "" : c.dns.proxy_nameservers[0]);
  }
  EXPECT_EQ(zh(validate_dns_settings(custom({"https://dns.example"}, {}), M)),
            "代理 DNS 需要直连或节点引导上游，避免循环依赖");
}

// A Clash profile with a final rule of the given text and a dns section of its own.
std::string profile(std::string_view final_rule) {
  // The final rule's text is put in as it stands, blanks included. The dns section mixes keys that
  // the renderer must overwrite (enable: false, nameserver: [old]) with keys that it must keep
  // (enhanced-mode, fallback).
  return "proxies: []\ndns:\n  enable: false\n  enhanced-mode: fake-ip\n  fallback: [tls://f.example]\n"
         "  nameserver: [old]\nrules:\n  - DOMAIN,a.example,DIRECT\n  - " +
         std::string(final_rule) + "\n";
}

TEST(ClashDnsSection, WritesNameserversForTheFinalTarget) {
  auto r = render_clash_dns_section(profile("MATCH,Proxy"), custom({"https://dns.example/dns-query"}, {"192.0.2.53"}));
  ASSERT_TRUE(r.has_value()) << en(r.error());
  // The proxy upstream carries the target of the MATCH rule as "#Proxy". The direct upstream
  // carries "#DIRECT" and fills two lists, proxy-server-nameserver and direct-nameserver. The old
  // nameserver entry is gone, fallback survives in block style, and the sections around dns keep
  // their order.
  EXPECT_EQ(*r,
            "proxies: []\n"
            "dns:\n"
            "  enable: true\n"
            "  enhanced-mode: fake-ip\n"
            "  fallback:\n"
            "    - tls://f.example\n"
            "  nameserver:\n"
            "    - https://dns.example/dns-query#Proxy\n"
            "  proxy-server-nameserver:\n"
            "    - \"192.0.2.53#DIRECT\"\n"
            "  direct-nameserver:\n"
            "    - \"192.0.2.53#DIRECT\"\n"
            "rules:\n"
            "  - DOMAIN,a.example,DIRECT\n"
            "  - MATCH,Proxy\n");
}

TEST(ClashDnsSection, TargetsAndListChoices) {
  struct Case {
    std::string config;
    DnsSettings dns;
    std::string expected_dns;  // the dns section as written, or the refusal
  };
  const std::string header = "proxies: []\ndns:\n";
  // FINAL works like MATCH and blanks around the target are dropped, so "FINAL, Auto " gives
  // "#Auto". Without rules the target is DIRECT. Bootstrap entries go to proxy-server-nameserver,
  // and with no direct upstream there is no direct-nameserver key. With no proxy upstream the
  // direct list fills nameserver as well. A third field or a blank target in the final rule is
  // refused, as is text that is not YAML.
  const Case cases[] = {
      {profile("FINAL, Auto "), custom({" tls://a.example "}, {}, {"192.0.2.1"}),
       "  enable: true\n  enhanced-mode: fake-ip\n  fallback:\n    - tls://f.example\n  nameserver:\n"
       "    - tls://a.example#Auto\n  proxy-server-nameserver:\n    - \"192.0.2.1#DIRECT\"\n"},
      {"proxies: []\n", custom({"tls://a.example"}, {"192.0.2.53"}),
       "  enable: true\n  nameserver:\n    - tls://a.example#DIRECT\n  proxy-server-nameserver:\n"
       "    - \"192.0.2.53#DIRECT\"\n  direct-nameserver:\n    - \"192.0.2.53#DIRECT\"\n"},
      {"proxies: []\n", custom({}, {"192.0.2.53"}),
       "  enable: true\n  nameserver:\n    - \"192.0.2.53#DIRECT\"\n  proxy-server-nameserver:\n"
       "    - \"192.0.2.53#DIRECT\"\n  direct-nameserver:\n    - \"192.0.2.53#DIRECT\"\n"},
      {profile("MATCH,Proxy,extra"), custom({}, {"192.0.2.53"}),
       "Could not determine a valid MATCH outbound target for DNS"},
      {profile("MATCH, "), custom({}, {"192.0.2.53"}), "Could not determine a valid MATCH outbound target for DNS"},
      {"rules: [1\n", custom({}, {"192.0.2.53"}), "Invalid DNS configuration syntax"},
      {"proxies: []\n", custom({"tls://a.example"}, {}),
       "Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops"},
  };
  for (const auto& c : cases) {
    auto r = render_clash_dns_section(c.config, c.dns);
    if (!r) {
      EXPECT_EQ(en(r.error()), c.expected_dns) << c.config;
      continue;
    }
    // "dns:\n" has 5 characters, so start is the first character of the section's body.
    const auto start = r->find("dns:\n") + 5;
    const auto end = r->find("\nrules:");
    // The line feed before "rules:" ends the section's last line, so the + 1 keeps it in the
    // comparison. Configurations without rules have dns as their last section, and the rest of the
    // text is taken.
    EXPECT_EQ(r->substr(start, end == std::string::npos ? std::string::npos : end + 1 - start), c.expected_dns)
        << c.config;
  }
}

TEST(ClashDnsSection, InheritLeavesTextUnread) {
  // This text has an unclosed list, so returning it unchanged shows that default settings answer
  // before any YAML is parsed.
  const std::string text = "not: [yaml\n";
  EXPECT_EQ(render_clash_dns_section(text, DnsSettings{}).value(), text);
}

// AppDnsChecks is given no engine. The bootstrap refusal is one that only the sing-box rows of the
// settings test expect, which shows whose rules it applies.
TEST(AppDnsChecks, AnswersForSingbox) {
  AppDnsChecks checks;
  EXPECT_EQ(en(checks.validate_settings(custom({"tls://a.example"}, {"192.0.2.53"}, {"192.0.2.1"}))),
            "sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit profile DNS");
  EXPECT_EQ(checks.validate_upstream("tls://a.example:8853")->port, 8853);
  EXPECT_EQ(zh(checks.validate_upstream("").error()), "DNS 上游不能为空");
}

}  // namespace
}  // namespace velmoran::core::render
