// test-label: singbox
// The conversion driver: the whole document, refused sections, names, the input records, DNS
// servers, the default outbound and the geo rule-set declarations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/singbox_convert/geo_rule_sets.h"
#include "core/singbox_convert/test_support.h"

namespace velmoran::core::singbox {
namespace {

using testing::compact;
using testing::document;

// Binary mode keeps line ends as they are on disk, which a byte comparison depends on. A file that
// cannot be opened gives an empty string instead of an error, so a caller has to check for that
// itself.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(VELMORAN_SOURCE_DIR) + "/core/singbox_convert/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The comparison covers indentation, key order and the end of the text as well as the values, so a
// deliberate change to the output has to be made in the expected JSON file too.
TEST(Conversion, WholeProfileByteForByte) {
  const std::string yaml = read_file("full_profile.yaml");
  // A profile that could not be found reads as empty text; stopping here keeps that from showing
  // up as a puzzling conversion error.
  ASSERT_FALSE(yaml.empty());
  auto out = convert_clash_to_singbox(yaml, 7890, true, DnsSettings{}, testing::TableDnsChecks{});
  ASSERT_TRUE(out.has_value()) << testing::shown(out.error());
  EXPECT_EQ(*out, read_file("full_profile.json"));
}

// What a writer of the document may rely on: JSON kinds only, and no object that holds a key twice
// (written as it stands, such an object would repeat the member).
void expect_plain_json(const yaml::Value& v, const std::string& at) {
  // A fatal assertion in a helper returns from this call alone, so the caller goes on with the
  // next sibling. The path tells where the value stood: starting from "" at the root, the first
  // DNS server is reported as ".dns.servers[0]".
  ASSERT_FALSE(v.is_tagged()) << at;
  if (v.is_float()) {
    // JSON has no spelling for NaN or an infinity, so such a float must not reach the writer.
    EXPECT_TRUE(std::isfinite(*v.as_float())) << at;
  }
  // Items and entries are asked of values of whatever kind, scalars included; the walk relies on a
  // kind without children answering with none.
  for (std::size_t i = 0; i < v.items().size(); ++i) expect_plain_json(v.items()[i], fmt::format("{}[{}]", at, i));
  std::set<std::string> keys;
  for (const auto& e : v.entries()) {
    ASSERT_TRUE(e.key.is_string()) << at;
    // insert reports false in second when the key was met before in this same object. The set is
    // local to the call, so equal keys in different objects, such as "tag" in two servers, do not
    // collide.
    EXPECT_TRUE(keys.insert(*e.key.as_string()).second) << at << "." << *e.key.as_string();
    expect_plain_json(e.value, at + "." + *e.key.as_string());
  }
}

// Uses the entry point that answers a value tree, so the tree is checked before a writer could
// hide a repeated key or a leftover tag.
TEST(Conversion, DocumentHoldsPlainJson) {
  auto config = yaml::read(read_file("full_profile.yaml"));
  ASSERT_TRUE(config.has_value());
  auto doc = convert_clash_document_to_singbox(*config, 7890, true, DnsSettings{}, testing::TableDnsChecks{});
  ASSERT_TRUE(doc.has_value()) << testing::shown(doc.error());
  expect_plain_json(*doc, "");
}

// The smallest profile shows what is written without any input: default DNS settings take the
// built-in pair of servers, and the DIRECT outbound is added. Members that would be empty of
// meaning stay out: there is no "detour", because the default outbound is DIRECT, and no
// "rule_set", because no rule names one. "rules" is written even when empty.
TEST(Conversion, EmptyProfileGivesTheBareDocument) {
  auto out = testing::convert("proxies: []", {}, testing::TableDnsChecks{}, 7890, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({
  "dns": {
    "final": "proxy-dns",
    "servers": [
      {
        "server": "8.8.8.8",
        "tag": "proxy-dns",
        "type": "https"
      },
      {
        "server": "223.5.5.5",
        "tag": "local-dns",
        "type": "udp"
      }
    ],
    "strategy": "prefer_ipv4"
  },
  "experimental": {
    "cache_file": {
      "enabled": true,
      "store_fakeip": false
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 7890,
      "tag": "mixed-in",
      "type": "mixed"
    }
  ],
  "log": {
    "level": "info",
    "timestamp": true
  },
  "outbounds": [
    {
      "tag": "DIRECT",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "local-dns",
    "final": "DIRECT",
    "rules": []
  }
})");
}

TEST(Conversion, LanAccessAndPort) {
  auto out = testing::convert("proxies: []", {}, testing::TableDnsChecks{}, 65535, true);
  ASSERT_TRUE(out.has_value());
  auto doc = nlohmann::json::parse(*out);
  EXPECT_EQ(compact(doc["inbounds"]), R"([{"listen":"::","listen_port":65535,"tag":"mixed-in","type":"mixed"}])");
}

TEST(Conversion, SwitchableSectionsPassOnlyWhenOff) {
  struct Case {
    const char* section;
    bool refused;
  };
  // The sections follow different rules. A dns section is refused unless it is null, even with
  // enable: false. An empty hosts mapping passes, but an empty list does not. sniffer and tun pass
  // when enable is missing or is the boolean false; the text 'false' is no boolean, so it counts
  // as switched on, and so does a section that is not a mapping, such as "tun: false".
  const Case cases[] = {
      {"dns: null", false},
      {"dns: {}", true},
      {"dns: {enable: false}", true},
      {"hosts: {}", false},
      {"hosts: []", true},
      {"hosts: {a.lan: 10.0.0.1}", true},
      {"sniffer: {}", false},
      {"sniffer: {enable: false, sniff: {}}", false},
      {"sniffer: {enable: true}", true},
      {"sniffer: {enable: 'false'}", true},
      {"sniffer: true", true},
      {"sniffer: null", false},
      {"tun: {stack: gvisor}", false},
      {"tun: {enable: false}", false},
      {"tun: {enable: true}", true},
      {"tun: false", true},
  };
  for (const auto& c : cases) {
    // Names the section in the failure output, since the cases share the same expectation lines.
    SCOPED_TRACE(c.section);
    auto out = testing::convert(fmt::format("{}\nproxies: []", c.section));
    EXPECT_EQ(!out.has_value(), c.refused);
    if (!out) {
      // The kind tells a refused section apart from a profile that merely failed to parse, which
      // would also leave no value.
      EXPECT_EQ(out.error().kind, ConvertError::Kind::DropsSemantics);
    }
  }
}

TEST(Conversion, NamesAreExactAndCaseSensitive) {
  // direct and Reject are ordinary names, and a rule target direct names the node, not the built-in
  auto doc = document(
      "proxies: [{name: direct, type: socks5, server: s, port: 1}, {name: Reject, type: socks5, server: s, port: 1}]\n"
      "proxy-groups: [{name: ' G ', type: select, proxies: [direct, Reject]}]\n"
      "rules: ['DOMAIN,a,direct']");
  // Outbounds come in a fixed order: the nodes, then the groups, then the built-in DIRECT. Two
  // nodes, one group and DIRECT make four, and the group stands at index 2.
  ASSERT_EQ(doc["outbounds"].size(), 4u);
  EXPECT_EQ(doc["outbounds"][2]["tag"], " G ");  // group names are not trimmed
  EXPECT_EQ(compact(doc["route"]["rules"]), R"([{"domain":["a"],"outbound":"direct"}])");

  EXPECT_EQ(testing::refusal("proxies: [{name: '', type: ss, server: s, port: 1}]"),
            "Parse failed: Proxy name \"\" is empty or reserved");
  // A second node with the same name is refused even though its port differs. Problems with node
  // names are parse errors and get the "Parse failed: " prefix; those with group names below are
  // complete messages shown without one.
  EXPECT_EQ(
      testing::refusal("proxies: [{name: a, type: ss, server: s, port: 1}, {name: a, type: ss, server: s, port: 2}]"),
      "Parse failed: Duplicate or reserved proxy name \"a\"");
  EXPECT_EQ(testing::refusal("proxies: []\nproxy-groups: [{name: G, type: select, proxies: [DIRECT]}, "
                             "{name: G, type: select, proxies: [DIRECT]}]"),
            "Duplicate policy group name \"G\"");
  // DIRECT is put into the set of known names before any node or group, so a group of that name is
  // caught as a duplicate. REJECT is not in that set and is compared by name, which gives the
  // other message in the next check.
  EXPECT_EQ(testing::refusal("proxies: []\nproxy-groups: [{name: DIRECT, type: select}]"),
            "Duplicate policy group name \"DIRECT\"");
  EXPECT_EQ(testing::refusal("proxies: []\nproxy-groups: [{name: REJECT, type: select}]"),
            "Policy group name \"REJECT\" is empty or reserved");
}

TEST(Conversion, RecordReaderErrors) {
  struct Case {
    const char* profile;
    const char* message;
  };
  // An integer outside the range is an "invalid value" (65536 and -1 for a port;
  // 9223372036854775808, one above the largest i64), while another kind of scalar, such as '443'
  // or 1.0, is an "invalid type" and is not converted. Null counts as absent for a node's server
  // but is a type error for a group's proxies, use and include-all. The node without a name whose
  // port is x shows that a bad value is reported before a missing field.
  const Case cases[] = {
      {"proxies: [{name: a, type: ss, server: s, port: '443'}]",
       "Parse failed: proxies: invalid type: string \"443\", expected u16"},
      {"proxies: [{name: a, type: ss, server: s, port: 65536}]",
       "Parse failed: proxies: invalid value: integer `65536`, expected u16"},
      {"proxies: [{name: a, type: ss, server: s, port: -1}]",
       "Parse failed: proxies: invalid value: integer `-1`, expected u16"},
      {"proxies: [{name: a, type: ss, server: s, port: 1.0}]",
       "Parse failed: proxies: invalid type: floating point `1.0`, expected u16"},
      {"proxies: [{name: a, type: ss, server: s}]", "Parse failed: proxies: missing field `port`"},
      {"proxies: [{name: a, type: ss, port: 1, server: null}]", "Parse failed: proxies: missing field `server`"},
      {"proxies: [{type: ss, server: s, port: x}]", "Parse failed: proxies: invalid type: string \"x\", expected u16"},
      {"proxies: [{name: a, type: ss, server: s, port: 1, tls: 'true'}]",
       "Parse failed: proxies: invalid type: string \"true\", expected a boolean"},
      {"proxies: [{name: a, type: ss, server: s, port: 1, password: 123}]",
       "Parse failed: proxies: invalid type: integer `123`, expected a string"},
      {"proxies: [{name: a, type: vmess, server: s, port: 1, alterId: '0'}]",
       "Parse failed: proxies: invalid type: string \"0\", expected i64"},
      {"proxies: [{name: a, type: vmess, server: s, port: 1, alter_id: 9223372036854775808}]",
       "Parse failed: proxies: invalid value: integer `9223372036854775808`, expected i64"},
      {"proxies: [just-a-name]",
       "Parse failed: proxies: invalid type: string \"just-a-name\", expected struct ClashProxy"},
      {"proxies: {a: 1}", "Parse failed: proxies: invalid type: map, expected a sequence"},
      {"proxies: []\nproxy-groups: [{name: G, type: select, proxies: null}]",
       "Parse failed: proxy-groups: invalid type: null, expected a sequence"},
      {"proxies: []\nproxy-groups: [{name: G, type: select, proxies: [1]}]",
       "Parse failed: proxy-groups: invalid type: integer `1`, expected a string"},
      {"proxies: []\nproxy-groups: [{name: G, type: select, include-all: null}]",
       "Parse failed: proxy-groups: invalid type: null, expected a boolean"},
      {"proxies: []\nproxy-groups: [{name: G, type: select, use: null}]",
       "Parse failed: proxy-groups: invalid type: null, expected a sequence"},
      {"proxies: []\nproxy-groups: [{name: G}]", "Parse failed: proxy-groups: missing field `type`"},
      {"proxies: []\nproxy-groups: [[G]]",
       "Parse failed: proxy-groups: invalid type: sequence, expected struct ClashGroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // The whole shown text is compared, so the prefix and the section name in front of the
    // reader's own words are checked as well.
    EXPECT_EQ(testing::refusal(c.profile), c.message);
  }
}

TEST(Conversion, NullDeclaredKeysAreAbsentAndExtraKeysAreKept) {
  // a null tls reads as no tls: a trojan node is then on TLS, and a null extra key is not set
  auto doc = document(
      "proxies: [{name: t, type: trojan, server: s, port: 1, password: p, tls: null, flow: null, grpc-opts: {}}]");
  // The empty grpc-opts mapping is an undeclared key that the reader keeps; this trojan node still
  // converts with it present.
  EXPECT_EQ(doc["outbounds"][0]["tls"]["enabled"], true);
  // a group without proxies reads as an empty member list; with include-all-proxies it takes the nodes
  doc = document(
      "proxies: [{name: n, type: socks5, server: s, port: 1}]\n"
      "proxy-groups: [{name: G, type: select, include-all-proxies: true, hidden: true, icon: x}]");
  // The single node comes first in the outbounds, so index 1 is the group. The keys hidden and
  // icon mean nothing to the conversion, and they do not stop it.
  EXPECT_EQ(compact(doc["outbounds"][1]["outbounds"]), R"(["n"])");
}

// The profile is read as its JSON form holds it: a tagged value is an object named by its tag, a
// float that is not finite is null, and a key that JSON cannot hold, wherever it stands, refuses the
// profile.
TEST(Conversion, ProfileIsReadAsItsJsonForm) {
  struct Case {
    std::string profile;
    const char* message;  // nullptr: converts
  };
  // Left without its closing brace on purpose: a case appends one more key and then "}]" to finish
  // the node and the list.
  const std::string node = "{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p";
  // A tag turns a value into an object, so a tagged section, list or scalar no longer has the kind
  // its reader expects: a tagged root has no proxies, and "hosts: !t {}" is no longer an empty
  // mapping. A tagged sniffer passes, because its one member is named by the tag and not "enable".
  // The `other` section is not used by the conversion, yet a bad key inside it refuses the
  // profile, since the whole document is checked first; the keys 1 and '1' together are accepted.
  const Case cases[] = {
      {"proxies: [" + node + ", tls: .nan}]", nullptr},
      {"proxies: [" + node + ", udp: -.inf}]", nullptr},
      {"proxies: [{name: !t a, type: ss, server: s, port: 1}]",
       "Parse failed: proxies: invalid type: map, expected a string"},
      {"proxies: [" + node + ", tls: !t true}]", "Parse failed: proxies: invalid type: map, expected a boolean"},
      {"proxies: !t []", "Parse failed: proxies: invalid type: map, expected a sequence"},
      {"proxies: .nan", "Parse failed: proxies: invalid type: null, expected a sequence"},
      {"proxies: [!t {name: a, type: ss, server: s, port: 1}]", "Parse failed: proxies: missing field `name`"},
      {"proxies: []\nproxy-groups: [!t {name: G, type: select}]", "Parse failed: proxy-groups: missing field `name`"},
      {"proxies: [{name: v, type: vmess, server: s, port: 1, uuid: u, network: ws, ws-opts: !t {path: /x}}]",
       "Parse failed: Node \"v\" (vmess) field `ws-opts (unknown field)` cannot be converted equivalently; use "
       "mihomo"},
      {"proxies: []\nproxy-groups: [{name: G, type: select, proxies: [DIRECT], lazy: .nan}]", nullptr},
      {"other: {nested: [{[1]: 2}]}\nproxies: []",
       "Parse failed: yaml: a mapping key of kind sequence cannot become a JSON key"},
      {"proxies: []\nother: {.nan: 1}", "Parse failed: yaml: a mapping key of .nan cannot become a JSON key"},
      {"proxies: []\nother: {1: a, '1': b, true: c, 1.5: d}", nullptr},
      {"!t {proxies: []}", "Configuration is missing `proxies`"},
      {"proxies: []\nsniffer: !t {enable: true}\ntun: .nan", nullptr},
      {"proxies: []\nsniffer: {enable: .nan}",
       "Switching to sing-box would drop resolution semantics for: sniffer (domain sniffing). Keep using mihomo, or "
       "remove these sections from the profile and retry"},
      {"proxies: []\nhosts: !t {}",
       "Switching to sing-box would drop resolution semantics for: hosts (local host mappings). Keep using mihomo, "
       "or remove these sections from the profile and retry"},
      {"proxies: []\ndns: -.inf\nhosts: {}", nullptr},
      {"proxies: []\nrules: !t [MATCH,DIRECT]",
       "Parse failed: Invalid `rules` section type: expected list, got object"},
      {"proxies: []\nrules: .inf", nullptr},
      {"proxies: []\nrules: [.nan]", "Parse failed: rules entry 1: expected string rule, got null"},
      {"proxies: []\nrules: [!t MATCH]", "Parse failed: rules entry 1: expected string rule, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto out = testing::convert(c.profile);
    if (c.message == nullptr) {
      // The text after << is evaluated only if the expectation fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(out.has_value()) << testing::shown(out.error());
    } else {
      // Has to be fatal, because the next line reads error(), which exists only in a failed
      // result. It ends the whole test, so later cases are not run.
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(testing::shown(out.error()), c.message);
    }
  }
}

TEST(Conversion, MergeKeysAreExpandedBeforeConversion) {
  // The node's own keys win over merged ones; earlier merged mappings win over later ones.
  auto doc = document(
      "base: &base {type: trojan, server: from-base, port: 443, password: pw, sni: base.example}\n"
      "extra: &extra {sni: extra.example, skip-cert-verify: true, udp: false}\n"
      "proxies:\n"
      "  - name: t\n"
      "    server: own\n"
      "    <<: [*base, *extra]\n");
  // Traced by key: server is "own" from the node itself, not "from-base"; type, port and password
  // come from base; the server name is base.example because base stands before extra in the merge
  // list. Only extra has skip-cert-verify and udp, which give "insecure": true and "network":
  // "tcp".
  EXPECT_EQ(
      compact(doc["outbounds"][0]),
      R"({"network":"tcp","password":"pw","server":"own","server_port":443,"tag":"t","tls":{"enabled":true,"insecure":true,"server_name":"base.example"},"type":"trojan"})");
  // a merged setting that sing-box cannot carry is refused, not lost
  EXPECT_EQ(testing::refusal("f: &f {flow: xtls-rprx-vision}\n"
                             "proxies: [{name: v, type: vless, server: s, port: 1, <<: *f}]"),
            "Parse failed: Node \"v\" (vless) field `flow` cannot be converted equivalently; use mihomo");
  // A scalar cannot be merged. The position counts from 1 and points at the << key, not at its
  // value 5.
  EXPECT_EQ(testing::refusal("proxies: [{name: v, type: vless, server: s, port: 1, <<: 5}]"),
            "Parse failed: yaml: map merge requires a mapping or a list of mappings at line 1 column 54");
}

TEST(Conversion, UnreadableYamlIsAParseFailure) {
  {
    auto out = testing::convert("proxies: [a\n");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ConvertError::Kind::Parse);
    // The stored text is the payload without the "Parse failed: " frame. Only its start is
    // compared, so the reader's exact wording for an unclosed list may change without breaking
    // this test.
    const std::string text = out.error().text.in(Language::English);
    EXPECT_TRUE(text.starts_with("yaml: ")) << text;
    EXPECT_EQ(out.error().text.in(Language::Chinese), text);  // the YAML reader's own words
    EXPECT_TRUE(testing::shown(out.error(), Language::English).starts_with("Parse failed: yaml: "));
    // The frame is translated while the payload inside it stays the same in both languages.
    EXPECT_TRUE(testing::shown(out.error(), Language::Chinese).starts_with("解析失败：yaml: "));
  }
  // a duplicate key would make the profile mean two things
  auto out = testing::convert("proxies: []\nproxies: []");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().text.in(Language::English).starts_with("yaml: "));
}

// Fills in one upstream for each side. The conversion takes the first of each list in custom mode,
// and successful validation there promises exactly one.
DnsSettings custom_dns(std::string proxy, std::string direct) {
  DnsSettings dns;
  dns.mode = DnsMode::Custom;
  dns.proxy_nameservers = {std::move(proxy)};
  dns.direct_nameservers = {std::move(direct)};
  return dns;
}

TEST(Conversion, CustomDnsServers) {
  testing::TableDnsChecks checks;
  // The table maps an upstream's text to the parsed form the conversion is to receive, in the
  // order host, path, scheme, port. IPv6 hosts are given without their brackets, as the parsed
  // form requires.
  checks.upstreams["tls://8.8.8.8"] = {"8.8.8.8", std::nullopt, "tls", 853};
  checks.upstreams["223.5.5.5:5353"] = {"223.5.5.5", std::nullopt, "udp", 5353};
  checks.upstreams["https://dns.example/dns-query"] = {"dns.example", "/dns-query", "https", 443};
  checks.upstreams["https://[2001:db8::1]:8443"] = {"2001:db8::1", "/", "https", 8443};
  checks.upstreams["tls://[2001:db8::53]"] = {"2001:db8::53", std::nullopt, "tls", 853};
  checks.upstreams["udp://192.0.2.53"] = {"192.0.2.53", std::nullopt, "udp", 53};
  struct Case {
    const char* proxy;
    const char* direct;
    const char* servers;
  };
  const Case cases[] = {
      {"tls://8.8.8.8", "223.5.5.5:5353",
       R"([{"server":"8.8.8.8","tag":"proxy-dns","type":"tls"},{"server":"223.5.5.5","server_port":5353,"tag":"local-dns","type":"udp"}])"},
      {"https://dns.example/dns-query", "udp://192.0.2.53",
       R"([{"domain_resolver":"local-dns","path":"/dns-query","server":"dns.example","tag":"proxy-dns","type":"https"},{"server":"192.0.2.53","tag":"local-dns","type":"udp"}])"},
      {"https://[2001:db8::1]:8443", "tls://[2001:db8::53]",
       R"([{"path":"/","server":"2001:db8::1","server_port":8443,"tag":"proxy-dns","type":"https"},{"server":"2001:db8::53","tag":"local-dns","type":"tls"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto doc = document("proxies: []", custom_dns(c.proxy, c.direct), checks);
    EXPECT_EQ(compact(doc["dns"]["servers"]), c.servers);
    // Custom servers keep the same two tags as the built-in ones, so the reference to the final
    // server holds in either mode.
    EXPECT_EQ(doc["dns"]["final"], "proxy-dns");
  }
}

TEST(Conversion, DefaultOutboundCarriesProxyDnsAndRuleSetDownloads) {
  // The doubled braces are literal braces to the formatter; the single pair at the end takes the
  // catch-all rule under test, or nothing.
  constexpr const char* kProfile =
      "proxies: [{{name: n, type: socks5, server: s, port: 1}}]\n"
      "proxy-groups: [{{name: G1, type: select, proxies: [n]}}, {{name: G2, type: select, proxies: [n]}}]\n"
      "rules: ['GEOIP,CN,DIRECT', 'GEOIP,cn,G2'{}]";
  struct Case {
    const char* match;
    const char* detour;  // "" when none
    const char* final_tag;
  };
  // With MATCH,REJECT there is no outbound to reuse, so proxy DNS and downloads go through the
  // first group, G1, while "final" stays DIRECT. With MATCH,G2 all three are G2. When the default
  // outbound is DIRECT, whether named or for want of a catch-all, no detour is written.
  const Case cases[] = {
      {", 'MATCH,REJECT'", "G1", "DIRECT"},
      {", 'MATCH,G2'", "G2", "G2"},
      {", 'MATCH,DIRECT'", "", "DIRECT"},
      {"", "", "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    auto doc = document(fmt::format(kProfile, c.match));
    // The proxy side is the first of the two servers, and it is the one that can carry a detour.
    const auto& proxy_dns = doc["dns"]["servers"][0];
    const auto& rule_sets = doc["route"]["rule_set"];
    ASSERT_EQ(rule_sets.size(), 1u);  // cn twice, one declaration
    if (*c.detour) {
      EXPECT_EQ(proxy_dns["detour"], c.detour);
      EXPECT_EQ(rule_sets[0]["download_detour"], c.detour);
    } else {
      // The member has to be missing altogether; a detour that names DIRECT would fail here.
      EXPECT_FALSE(proxy_dns.contains("detour"));
      EXPECT_FALSE(rule_sets[0].contains("download_detour"));
    }
    EXPECT_EQ(doc["route"]["final"], c.final_tag);
  }
  // a rejecting catch-all in a profile without groups leaves everything direct
  auto doc = document("proxies: []\nrules: ['GEOSITE,cn,DIRECT', 'MATCH,REJECT']");
  // The way out for a rejecting catch-all is normally the first group. With no group to take, it
  // falls back to DIRECT, and so both detours are left out.
  EXPECT_FALSE(doc["dns"]["servers"][0].contains("detour"));
  EXPECT_FALSE(doc["route"]["rule_set"][0].contains("download_detour"));
  // The catch-all becomes a last rule with no condition, which rejects whatever the rules before
  // it did not match. Its place at the end matters: put first, it would reject the GEOSITE traffic
  // too.
  EXPECT_EQ(compact(doc["route"]["rules"]), R"([{"outbound":"DIRECT","rule_set":["geosite-cn"]},{"action":"reject"}])");
}

// One route rule that names the rule sets.
std::vector<yaml::Value> naming(std::initializer_list<const char*> tags) {
  // The rule is built as a value and not parsed from JSON text, so a tag with a backslash, such as
  // x\y, needs no further escaping.
  yaml::Value list = yaml::Value::sequence();
  for (const char* tag : tags) list.push_back(tag);
  yaml::Value rule = yaml::Value::mapping();
  rule.set("rule_set", std::move(list));
  std::vector<yaml::Value> rules;
  rules.push_back(std::move(rule));
  return rules;
}

TEST(GeoRuleSets, Declarations) {
  const std::string base(kGeoRuleSetBaseUrl);
  // The file path is appended directly to the base address, so the closing slash is needed:
  // without it "sing" and "geo" would run together.
  ASSERT_TRUE(base.starts_with("https://") && base.ends_with("/sing/"));
  // Mixes what the builder must pass over with what it must declare: a repeated tag, the number 5
  // inside a list, a "rule_set" that is a text instead of a list, a rule that names no set, and an
  // entry that is no object.
  const std::vector<yaml::Value> rules = testing::items_of(R"([
      {"rule_set": ["geosite-b", "geoip-cn"], "outbound": "P"},
      {"domain": ["x"], "outbound": "P"},
      {"rule_set": ["geosite-a", 5, "geoip-cn", "my-list"], "action": "reject"},
      {"rule_set": "geosite-not-a-list"},
      "not an object"])");
  auto sets = build_geo_rule_sets(rules, "P");
  ASSERT_TRUE(sets.has_value());
  // Four tags remain: geosite-b, geoip-cn, geosite-a and my-list. They are declared in the order
  // they are first met, not sorted, so geosite-b stays ahead of geosite-a.
  ASSERT_EQ(sets->size(), 4u);
  // The prefix chooses the directory and the rest of the tag the file: geosite-b becomes
  // geo/geosite/b.srs under the base address.
  EXPECT_EQ(
      compact((*sets)[0]),
      fmt::format(
          R"({{"download_detour":"P","format":"binary","tag":"geosite-b","type":"remote","update_interval":"24h","url":"{}geo/geosite/b.srs"}})",
          base));
  EXPECT_EQ(
      compact((*sets)[1]),
      fmt::format(
          R"({{"download_detour":"P","format":"binary","tag":"geoip-cn","type":"remote","update_interval":"24h","url":"{}geo/geoip/cn.srs"}})",
          base));
  EXPECT_EQ(compact(*(*sets)[2].find("tag")), R"("geosite-a")");
  // A tag with neither prefix is declared as a local file named after it. Nothing is downloaded
  // for it, so it has no detour even though the outbound is "P".
  EXPECT_EQ(compact((*sets)[3]), R"({"format":"binary","path":"my-list.srs","tag":"my-list","type":"local"})");
  // A local entry names a file by its tag: only a plain code may do that.
  for (const char* tag : {"../etc/x", "a/b", "..", "x\\y", ""}) {
    // The path would be the tag followed by ".srs", so "a/b" would point into another directory
    // and an empty tag would give just ".srs". The whole call is refused instead of leaving the
    // entry out.
    auto refused = build_geo_rule_sets(naming({tag}), "P");
    ASSERT_FALSE(refused.has_value()) << tag;
    EXPECT_EQ(refused.error().text.in(Language::English), "Invalid local rule-set tag") << tag;
  }

  // Rules that name no set give an empty list and not an error; the driver then leaves "rule_set"
  // out of the route.
  EXPECT_TRUE(build_geo_rule_sets(testing::items_of(R"([{"domain": ["x"]}])"), "P")->empty());
  // The same rules again with DIRECT as the outbound: the remote entry is still declared, but
  // without a detour.
  EXPECT_FALSE((*build_geo_rule_sets(rules, "DIRECT"))[0].contains("download_detour"));
}

TEST(GeoRuleSets, InvalidTagsAreRefused) {
  struct Case {
    const char* tag;
    const char* en;
    const char* zh;
  };
  // A recognised prefix settles the kind before the rest is checked, so "geoip-" with nothing
  // after it is a bad GEOIP payload and not a local file of that name. The rest may not hold a dot
  // or a slash or begin with an underscore.
  const Case cases[] = {
      {"geoip-", "Invalid GEOIP rule-set payload", "规则集 GEOIP 参数包含非法字符"},
      {"geoip-c.n", "Invalid GEOIP rule-set payload", "规则集 GEOIP 参数包含非法字符"},
      {"geosite-_x", "Invalid GEOSITE rule-set payload", "规则集 GEOSITE 参数包含非法字符"},
      {"geosite-a/b", "Invalid GEOSITE rule-set payload", "规则集 GEOSITE 参数包含非法字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // A valid tag stands first, which shows that one bad tag refuses the whole list and that the
    // sets already accepted are not returned.
    auto sets = build_geo_rule_sets(naming({"geoip-ok", c.tag}), "DIRECT");
    ASSERT_FALSE(sets.has_value());
    // The kind is Parse, so a user would see these texts behind the "Parse failed: " prefix; the
    // checks below compare the bare payload.
    EXPECT_EQ(sets.error().kind, ConvertError::Kind::Parse);
    EXPECT_EQ(sets.error().text.in(Language::English), c.en);
    EXPECT_EQ(sets.error().text.in(Language::Chinese), c.zh);
  }
}

}  // namespace
}  // namespace velmoran::core::singbox
