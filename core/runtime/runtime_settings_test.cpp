// test-label: render
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/test_support.h"
#include "core/runtime/runtime_settings.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::runtime {
namespace {

using test_support::en;
using test_support::zh;

// Shared starting settings for the tests. Mode, log level and LAN access stay at the struct's
// defaults, which the expected texts show as rule, info and false. Each test changes single fields
// on its own copy, so a new value here also needs new literals wherever 7897, 9097 or s3cret is
// expected.
RuntimeSettings mihomo(bool tun = false, bool ipv6 = true) {
  RuntimeSettings s;
  s.secret = "s3cret";
  s.mixed_port = 7897;
  s.controller_port = 9097;
  s.engine = EngineKind::Mihomo;
  s.tun_enable = tun;
  s.ipv6_default_route = ipv6;
  s.unified_delay = true;
  return s;
}

// Built on mihomo() so that the two differ in the engine alone. That field makes
// apply_runtime_settings read and write JSON instead of YAML.
RuntimeSettings singbox(bool tun = false, bool ipv6 = true) {
  RuntimeSettings s = mihomo(tun, ipv6);
  s.engine = EngineKind::Singbox;
  return s;
}

// Unwraps the result for tests that expect success. A failure is recorded without stopping the
// test and yields an empty string, so the caller's own checks then fail as well, and a json::parse
// of the result throws.
std::string apply(std::string_view config, const RuntimeSettings& s) {
  auto r = apply_runtime_settings(config, s);
  // The error is read only when there is no value, because error() may not be called on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << (r ? "" : en(r.error()));
  return r.value_or("");
}

// Compares the whole text, so it pins the key order too: the profile's keys keep their places,
// mode is overwritten where it stands and missing keys are appended. The four private ranges go
// ahead of the profile's rules; mihomo takes the first rule that matches, so behind MATCH they
// would never be reached.
TEST(MihomoRuntime, WithoutTun) {
  // The profile asks for global but the settings decide, hence rule. With TUN off its dns section
  // stays disabled as written.
  EXPECT_EQ(apply("mode: global\nproxies: []\ndns:\n  enable: false\nrules:\n  - MATCH,DIRECT\n", mihomo()),
            "mode: rule\n"
            "proxies: []\n"
            "dns:\n"
            "  enable: false\n"
            "rules:\n"
            "  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve\n"
            "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
            "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve\n"
            "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n"
            "  - MATCH,DIRECT\n"
            "mixed-port: 7897\n"
            "allow-lan: false\n"
            "unified-delay: true\n"
            "tcp-concurrent: true\n"
            "bind-address: \"127.0.0.1\"\n"
            "log-level: info\n"
            "profile:\n"
            "  store-selected: true\n"
            "external-controller: \"127.0.0.1:9097\"\n"
            "secret: s3cret\n");
}

// With TUN on, the dns and sniffer sections are merged, not replaced: nameserver and skip-domain
// survive, dns.enable turns from false to true in place and the missing keys follow. The profile
// has no rules, so no private-range rules appear. LAN access shows up as allow-lan true and
// bind-address "*".
TEST(MihomoRuntime, TunWithIpv6KeepsProfileKeys) {
  RuntimeSettings s = mihomo(true, true);
  s.allow_lan = true;
  EXPECT_EQ(apply("dns:\n  enable: false\n  nameserver: [a]\nsniffer:\n  skip-domain: [x]\n", s),
            "dns:\n"
            "  enable: true\n"
            "  nameserver:\n"
            "    - a\n"
            "  enhanced-mode: fake-ip\n"
            "  ipv6: true\n"
            "sniffer:\n"
            "  skip-domain:\n"
            "    - x\n"
            "  enable: true\n"
            "  override-destination: true\n"
            "  force-dns-mapping: true\n"
            "  parse-pure-ip: true\n"
            "  sniff:\n"
            "    TLS:\n"
            "      ports:\n"
            "        - 443\n"
            "        - 8443\n"
            "    HTTP:\n"
            "      ports:\n"
            "        - 80\n"
            "        - \"8080-8880\"\n"
            "      override-destination: true\n"
            "mixed-port: 7897\n"
            "allow-lan: true\n"
            "unified-delay: true\n"
            "tcp-concurrent: true\n"
            "bind-address: \"*\"\n"
            "mode: rule\n"
            "log-level: info\n"
            "tun:\n"
            "  enable: true\n"
            "  stack: gvisor\n"
            "  auto-route: true\n"
            "  auto-redirect: true\n"
            "  auto-detect-interface: true\n"
            "  inet6-address:\n"
            "    - fdfe:dcba:9876::1/126\n"
            "  inet6-route-address:\n"
            "    - \"::/1\"\n"
            "    - \"8000::/1\"\n"
            "  inet6-route-exclude-address:\n"
            "    - fe80::/10\n"
            "    - fc00::/7\n"
            "    - ff00::/8\n"
            "  route-exclude-address:\n"
            "    - \"192.168.0.0/16\"\n"
            "    - \"100.64.0.0/10\"\n"
            "    - \"10.0.0.0/8\"\n"
            "    - \"172.16.0.0/12\"\n"
            "  dns-hijack:\n"
            "    - any:53\n"
            "    - tcp://any:53\n"
            "profile:\n"
            "  store-selected: true\n"
            "external-controller: \"127.0.0.1:9097\"\n"
            "secret: s3cret\n");
}

// Each case gives one fragment that the output must contain and one that it must lack, which is
// enough where the full text is pinned elsewhere. The last case's fragment runs from the tun
// section straight into mixed-port, so it also proves that no key was added to that section.
TEST(MihomoRuntime, SmallerCases) {
  struct Case {
    const char* name;
    const char* config;
    RuntimeSettings settings;
    const char* must_hold;
    const char* must_not_hold;
  };
  RuntimeSettings no_controller = mihomo();
  // Port 0 stands for no controller: none is written, and the one in the profile is removed as
  // well.
  no_controller.controller_port = 0;
  const Case cases[] = {
      {"no controller: the profile's is gone too", "external-controller: 0.0.0.0:1\nsecret: x\n", no_controller,
       "mixed-port", "external-controller"},
      {"no rules: nothing added", "proxies: []\n", mihomo(), "proxies: []\n", "IP-CIDR"},
      {"rules not a list: left", "rules: x\n", mihomo(), "rules: x\n", "IP-CIDR"},
      {"tun without ipv6 route", "proxies: []\n", mihomo(true, false), "  ipv6: false\n", "inet6-"},
      {"tun off leaves sections", "tun:\n  enable: true\n", mihomo(), "tun:\n  enable: true\nmixed-port", "gvisor"},
  };
  // The checks do not stop the loop, and each failure prints the case name and the full output, so
  // one run shows every broken case.
  for (const auto& c : cases) {
    const std::string out = apply(c.config, c.settings);
    EXPECT_NE(out.find(c.must_hold), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find(c.must_not_hold), std::string::npos) << c.name << "\n" << out;
  }
}

// A subscription that tries to open the engine to others: a controller with TLS, a web UI, the
// built-in servers, listeners on every address, a tunnel and a resolver for the LAN.
constexpr const char* kHostileClash = R"(external-controller: 0.0.0.0:9090
external-controller-tls: 0.0.0.0:9443
external-controller-unix: /tmp/ctl.sock
external-controller-pipe: \\.\pipe\ctl
external-controller-cors: {allow-origins: ["*"]}
external-ui: ui
external-ui-url: https://ui.example/ui.zip
external-ui-name: x
secret: theirs
tuic-server: {enable: true, listen: 0.0.0.0:10443}
ss-config: ss://aes-128-gcm:pw@:8388
vmess-config: vmess://auto:uuid@:10086
tcptun-config: 0.0.0.0:6553=1.1.1.1:53
udptun-config: 0.0.0.0:6553=1.1.1.1:53
listeners:
  - {name: open, type: mixed, port: 7000, listen: 0.0.0.0}
  - {name: implicit, type: socks, port: 7001}
tunnels:
  - tcp/udp,0.0.0.0:6553,114.114.114.114:53,proxy
  - {network: [tcp], address: "[::]:7777", target: t.example:80, proxy: p}
  - "tcp,nonsense"
dns: {enable: true, listen: 0.0.0.0:53}
rules: [MATCH,DIRECT]
)";

// Runs the profile above through all four combinations, because the two settings act
// independently: LAN access decides which addresses listeners keep, and the port decides whether a
// controller exists at all.
TEST(MihomoRuntime, AProfileCannotOpenTheEngineToOthers) {
  for (const bool lan : {false, true}) {
    // The casts give the list the same element type as the loop variable, so no int has to be
    // narrowed.
    for (const std::uint16_t port : {std::uint16_t(0), std::uint16_t(9097)}) {
      RuntimeSettings s = mihomo();
      s.allow_lan = lan;
      s.controller_port = port;
      const std::string text = apply(kHostileClash, s);
      // The output is read back as YAML, so the checks look at keys and values and not at quoting
      // or layout. The assertion has to stop the test here because everything below dereferences
      // doc.
      const auto doc = yaml::read(text);
      ASSERT_TRUE(doc) << text;
      const std::string where = fmt::format("lan={} port={}\n{}", lan, port, text);
      // Only our controller, and only when its port is known.
      for (const auto& e : doc->entries()) {
        const std::string& key = *e.key.as_string();
        // With port 0 this is false for every key, so even external-controller and secret must be
        // gone. The "-config" ending below covers ss-config, vmess-config, tcptun-config and
        // udptun-config in one test.
        const bool ours = port != 0 && (key == "external-controller" || key == "secret");
        EXPECT_TRUE(ours || !(key.starts_with("external-") || key == "secret" || key.ends_with("-config") ||
                              key == "tuic-server"))
            << key << " in " << where;
      }
      if (port != 0) {
        EXPECT_EQ(*doc->find("external-controller")->as_string(), "127.0.0.1:9097") << where;
        EXPECT_EQ(*doc->find("secret")->as_string(), "s3cret") << where;
      }
      // Used without null checks: the profile has all three sections, and they must survive in the
      // output whatever the settings are.
      const auto& listeners = doc->find("listeners")->items();
      const auto& tunnels = doc->find("tunnels")->items();
      const std::string dns_listen = *doc->find("dns")->find("listen")->as_string();
      if (!lan) {
        // The second listener names no address in the profile, so this also requires that loopback
        // is written out where listen was missing.
        for (const auto& l : listeners) EXPECT_EQ(*l.find("listen")->as_string(), "127.0.0.1") << where;
        ASSERT_EQ(tunnels.size(), 2u) << where;  // the unreadable one is dropped
        EXPECT_EQ(*tunnels[0].as_string(), "tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy");
        EXPECT_EQ(*tunnels[1].find("address")->as_string(), "127.0.0.1:7777");
        EXPECT_EQ(dns_listen, "127.0.0.1:53");
      } else {
        // With LAN access the profile's choices stand: the open address is kept, the listener
        // without one gets none, and the tunnel that could not be read stays, which makes three.
        EXPECT_EQ(*listeners[0].find("listen")->as_string(), "0.0.0.0") << where;
        EXPECT_EQ(listeners[1].find("listen"), nullptr) << where;
        EXPECT_EQ(tunnels.size(), 3u) << where;
        EXPECT_EQ(dns_listen, "0.0.0.0:53");
      }
    }
  }
}

// Merge keys can hide a controller or an open listener from every step that reads the keys as
// written; the engine's reader applies them. Each hiding place, with LAN access off and on and the
// controller port 0 and not: the text written holds no "<<", no controller but ours and no listener
// off loopback without LAN access.
TEST(MihomoRuntime, MergeKeysHideNothing) {
  // Each anchor hides one kind of opening: a controller, a web UI with a Unix socket, a resolver,
  // and a listener address. They sit under x- keys and take effect only where a case merges them.
  constexpr const char* kAnchors =
      "x-ctl: &ctl {external-controller: 0.0.0.0:9090, external-controller-tls: 0.0.0.0:9443, secret: theirs}\n"
      "x-ui: &ui {external-ui: ui, external-controller-unix: /tmp/ctl.sock}\n"
      "x-dns: &dns {dns: {enable: true, listen: 0.0.0.0:53}}\n"
      "x-open: &open {listen: 0.0.0.0, port: 7000}\n";
  // The cases go from a single merge to merges inside merged mappings. In the last one, listener b
  // reaches the open address through l and then open, so expanding only one level would miss it.
  struct Case {
    const char* name;
    const char* doc;
  } cases[] = {
      {"top-level merge", "<<: *ctl\nrules: [MATCH,DIRECT]\n"},
      {"merge inside a listener", "listeners:\n  - name: in\n    type: mixed\n    <<: *open\nrules: [MATCH,DIRECT]\n"},
      {"a list of merges", "<<: [*ctl, *ui, *dns]\nlisteners: [{name: in, type: socks, <<: [*open]}]\n"},
      {"nested anchors",
       "x-all: &all {<<: [*ctl, *dns], x-l: &l {type: mixed, <<: *open}}\n<<: *all\n"
       "listeners: [{name: a, <<: *l}, {name: b, <<: *l, port: 7001}]\n"},
  };
  for (const auto& c : cases) {
    for (const bool lan : {false, true}) {
      for (const std::uint16_t port : {std::uint16_t(0), std::uint16_t(9097)}) {
        RuntimeSettings s = mihomo();
        s.allow_lan = lan;
        s.controller_port = port;
        // The anchors come first because a YAML alias may only refer to an anchor that appears
        // before it.
        const std::string profile = std::string(kAnchors) + c.doc;
        // Passed as a C string on purpose: a std::string argument would bring std::apply into the
        // overload set through argument-dependent lookup, and it would match better than the
        // helper above.
        const std::string text = apply(profile.c_str(), s);
        const std::string where = fmt::format("{} lan={} port={}\n{}", c.name, lan, port, text);
        // Searching the whole text requires that merges are expanded at every depth, including
        // those under the x- keys.
        EXPECT_EQ(text.find("<<"), std::string::npos) << where;
        const auto doc = yaml::read(text);
        ASSERT_TRUE(doc) << where;
        // Looks at top-level keys only. The x-ctl and x-ui mappings still hold external- names
        // inside them, but there they configure nothing.
        for (const auto& e : doc->entries()) {
          const std::string& key = *e.key.as_string();
          if (key.starts_with("external-") || key == "secret") {
            EXPECT_TRUE(port != 0 && (key == "external-controller" || key == "secret")) << key << " in " << where;
          }
        }
        if (port != 0) {
          EXPECT_EQ(*doc->find("external-controller")->as_string(), "127.0.0.1:9097") << where;
          EXPECT_EQ(*doc->find("secret")->as_string(), "s3cret") << where;
        }
        if (const yaml::Value* listeners = doc->find("listeners")) {
          for (const auto& l : listeners->items())
            EXPECT_EQ(*l.find("listen")->as_string(), lan ? "0.0.0.0" : "127.0.0.1") << where;
        }
        if (const yaml::Value* dns = doc->find("dns")) {
          EXPECT_EQ(*dns->find("listen")->as_string(), lan ? "0.0.0.0:53" : "127.0.0.1:53") << where;
        }
      }
    }
  }
}

// Only the three exact lower-case names are accepted; "Global" and the empty string fall back to
// rule. The profile says direct, so the four cases that expect another value fail if the profile's
// mode is left standing.
TEST(MihomoRuntime, TheStoredModeIsRendered) {
  for (const auto& [mode, written] :
       {std::pair{"global", "global"}, {"direct", "direct"}, {"rule", "rule"}, {"Global", "rule"}, {"", "rule"}}) {
    RuntimeSettings s = mihomo();
    s.mode = mode;
    EXPECT_NE(apply("mode: direct\n", s).find(fmt::format("mode: {}\n", written)), std::string::npos) << mode;
  }
}

// The list is never closed, so reading fails before any setting is applied. Even the Chinese
// message must hold the word "line", which points to the place of the error.
TEST(MihomoRuntime, UnreadableTextGivesReaderError) {
  auto r = apply_runtime_settings("a: [1\n", mihomo());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(zh(r.error()).find("line"), std::string::npos) << zh(r.error());
}

// Follows one profile through all TUN changes. The mixed inbound is reused with our address and
// port, both inbounds tagged tun-in go, whatever their type, and the new TUN inbound is appended.
// The "keep" listener is bound to loopback, external_ui disappears along with the old secret, and
// cache_file stays.
TEST(SingboxRuntime, TunReplacesOldInboundAndAddsSniff) {
  const char* profile = R"({"log":{"level":"warning","timestamp":true},
    "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":1},
                {"type":"tun","tag":"tun-in","address":["10.0.0.1/30"]},
                {"type":"socks","tag":"tun-in"},{"type":"socks","tag":"keep","listen":"0.0.0.0"}],
    "dns":{"strategy":"prefer_ipv4","final":"x"},
    "experimental":{"clash_api":{"external_ui":"ui","secret":"old"},"cache_file":{"enabled":true}},
    "route":{"rules":[{"outbound":"x"}]}})";
  RuntimeSettings s = singbox(true, false);
  // The setting uses mihomo's word; sing-box calls the same level "warn", as the expected log
  // section shows.
  s.log_level = "warning";
  // Members come out in alphabetical order, so the literal has to be sorted too. Without an IPv6
  // route the strategy becomes ipv4_only. A direct outbound is added because the Direct rule needs
  // a target; there is no Global rule, since the profile has neither a selector nor a final
  // outbound in its route.
  EXPECT_EQ(apply(profile, s), R"({
  "dns": {
    "final": "x",
    "strategy": "ipv4_only"
  },
  "experimental": {
    "cache_file": {
      "enabled": true
    },
    "clash_api": {
      "default_mode": "Rule",
      "external_controller": "127.0.0.1:9097",
      "secret": "s3cret"
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 7897,
      "tag": "mixed-in",
      "type": "mixed"
    },
    {
      "listen": "127.0.0.1",
      "tag": "keep",
      "type": "socks"
    },
    {
      "address": [
        "172.19.0.1/30"
      ],
      "auto_route": true,
      "route_exclude_address": [
        "192.168.0.0/16",
        "100.64.0.0/10",
        "10.0.0.0/8",
        "172.16.0.0/12"
      ],
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "clash_mode": "Direct",
        "outbound": "direct"
      },
      {
        "outbound": "x"
      }
    ]
  }
})");
}

// On sing-box the mode routes only through rules that name it: direct and global lead the profile's
// rules (after sniffing and DNS capture), for a converted profile and a native one alike, and the
// profile's own default mode gives way to the user's. Written once however often the settings run.
TEST(SingboxRuntime, TheUsersModeRoutesAndReplacesTheProfilesDefault) {
  using nlohmann::json;
  // The direct outbound is tagged "out" and the selector "Proxy", so a mode rule with a fixed tag
  // would fail here. route.final also names "out", which makes the choice of the selector for
  // global visible.
  const char* native = R"({"outbounds":[{"type":"shadowsocks","tag":"hk"},{"type":"selector","tag":"Proxy",
      "outbounds":["hk"]},{"type":"direct","tag":"out"}],
    "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"domain":["a.example"],
      "outbound":"Proxy"}],"final":"out"},
    "experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","default_mode":"Global"}}})";
  // The expected rules are the same for all three modes: both mode rules are written each time,
  // and only default_mode says which of them applies.
  const json leading = json::parse(R"([{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
      {"clash_mode":"Direct","outbound":"out"},{"clash_mode":"Global","outbound":"Proxy"},
      {"domain":["a.example"],"outbound":"Proxy"}])");
  for (const auto& [mode, shown] : {std::pair{"rule", "Rule"}, {"global", "Global"}, {"direct", "Direct"}}) {
    RuntimeSettings s = singbox();
    s.mode = mode;
    const std::string once = apply(native, s);
    const json doc = json::parse(once);
    EXPECT_EQ(doc["experimental"]["clash_api"]["default_mode"], shown) << mode;
    EXPECT_EQ(doc["route"]["rules"], leading) << mode;
    // Still the profile's three outbounds: the existing direct one is used, so none is added.
    EXPECT_EQ(doc["outbounds"].size(), 3u) << mode;
    // Running the settings over their own output must change nothing, or each start would add
    // another pair of mode rules. The call is qualified because an unqualified one with a
    // std::string would pick std::apply through argument-dependent lookup.
    EXPECT_EQ(runtime::apply(once, s), once) << mode;
  }
  // Without a selector or a direct outbound: global takes the final outbound, direct gets one of its own.
  const json bare =
      json::parse(apply(R"({"outbounds":[{"type":"vless","tag":"direct"}],"route":{"final":"direct"}})", singbox()));
  // The tag "direct" already belongs to a vless outbound here, so the added one needs another tag.
  // Reusing the name would send direct mode through the proxy.
  EXPECT_EQ(bare["outbounds"][1], json::parse(R"({"type":"direct","tag":"direct-mode"})"));
  // No sniff rule leads the list, because TUN is off and the profile has none.
  EXPECT_EQ(bare["route"]["rules"], json::parse(R"([{"clash_mode":"Direct","outbound":"direct-mode"},
      {"clash_mode":"Global","outbound":"direct"}])"));
}

TEST(SingboxRuntime, SmallerCases) {
  using nlohmann::json;
  // Parses the output, so these comparisons do not depend on member order or indentation.
  auto doc = [](std::string_view config, const RuntimeSettings& s) { return json::parse(apply(config, s)); };

  // Without TUN: no sections are created; LAN access listens everywhere.
  RuntimeSettings lan = singbox();
  // LAN access and port 0 are combined: the mixed inbound opens on "::", and no experimental
  // section appears since there is no controller to put in it. A route that is not an object is
  // left as the number 5.
  lan.allow_lan = true;
  lan.controller_port = 0;
  EXPECT_EQ(doc(R"({"inbounds":[{"type":"mixed"}],"route":5})", lan),
            json::parse(R"({"inbounds":[{"type":"mixed","listen":"::","listen_port":7897}],"route":5})"));

  // TUN with an IPv6 route: both address families, "ipv4_only" dropped, other strategies kept.
  json with_v6 = doc(R"({"dns":{"strategy":"ipv4_only"},"route":{"rules":[{"action":"sniff","sniffer":["tls"]}]}})",
                     singbox(true, true));
  // The profile limits DNS to IPv4, which would leave the IPv6 route without addresses to use, so
  // the strategy is removed and not changed to another.
  EXPECT_FALSE(with_v6["dns"].contains("strategy"));
  // The profile's sniff rule is recognised by its action although it has a further member. It
  // stays as written, and no second one is put in front of it.
  EXPECT_EQ(with_v6["route"]["rules"],
            json::parse(R"([{"action":"sniff","sniffer":["tls"]},{"clash_mode":"Direct","outbound":"direct"}])"));
  // This profile has no inbounds, and no mixed one is created for it, so the TUN inbound sits at
  // index 0.
  EXPECT_EQ(with_v6["inbounds"][0]["address"], json::parse(R"(["172.19.0.1/30","fdfe:dcba:9876::1/126"])"));
  // The IPv4-only text above lists four ranges; the IPv6 route adds three more.
  EXPECT_EQ(with_v6["inbounds"][0]["route_exclude_address"].size(), 7u);
  EXPECT_EQ(doc(R"({"dns":{"strategy":"prefer_ipv6"}})", singbox(true, true))["dns"]["strategy"], "prefer_ipv6");

  // Sections of the wrong kind are replaced where TUN needs them.
  json replaced = doc(R"({"inbounds":{},"route":[],"experimental":1})", singbox(true, false));
  // The object is replaced by a list that holds only the TUN inbound.
  EXPECT_EQ(replaced["inbounds"].size(), 1u);
  EXPECT_EQ(replaced["route"],
            json::parse(R"({"rules":[{"action":"sniff"},{"clash_mode":"Direct","outbound":"direct"}]})"));
  EXPECT_EQ(replaced["experimental"].size(), 1u);
  // The IPv4-only strategy goes only into a dns section that the profile already has; none is
  // created to carry it.
  EXPECT_FALSE(replaced.contains("dns"));
}

TEST(SingboxRuntime, AProfileCannotOpenTheEngineToOthers) {
  using nlohmann::json;
  // Covers the places where a sing-box profile can listen: inbounds, services with a nested stun
  // listener, endpoints, and the v2ray_api and debug sections. Entries that open no port, such as
  // the tun inbound and wg-out, are there to show that they stay as they are.
  const char* profile = R"({
    "inbounds":[{"type":"mixed","listen":"0.0.0.0"},{"type":"socks","listen":"::","listen_port":1080},
                {"type":"shadowsocks","listen_port":8388},{"type":"tun","tag":"t"}],
    "services":[{"type":"ssm-api","listen":"0.0.0.0","listen_port":8080},
                {"type":"derp","listen":"::","listen_port":443,"stun":{"enabled":true,"listen":"::","listen_port":3478}}],
    "endpoints":[{"type":"wireguard","tag":"wg-in","listen_port":51820,"address":["10.0.0.2/32"]},
                 {"type":"wireguard","tag":"wg-out","address":["10.0.0.3/32"]}],
    "experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","external_ui":"ui"},
                    "v2ray_api":{"listen":"0.0.0.0:8081","stats":{"enabled":true}},
                    "debug":{"listen":"0.0.0.0:6060","gc_percent":100},
                    "cache_file":{"enabled":true}}})";
  for (const bool lan : {false, true}) {
    for (const std::uint16_t port : {std::uint16_t(0), std::uint16_t(9097)}) {
      RuntimeSettings s = singbox();
      s.allow_lan = lan;
      s.controller_port = port;
      s.mode = "global";
      const json doc = json::parse(apply(profile, s));
      const std::string where = doc.dump();
      const auto& in = doc["inbounds"];
      EXPECT_EQ(in[0]["listen"], lan ? "::" : "127.0.0.1") << where;
      EXPECT_EQ(in[1]["listen"], lan ? "::" : "127.0.0.1") << where;
      // A missing address is filled in only when LAN access is off; otherwise the entry stays
      // without one.
      EXPECT_EQ(in[2].contains("listen"), !lan) << where;
      EXPECT_FALSE(in[3].contains("listen")) << where;
      EXPECT_EQ(doc["services"][0]["listen"], lan ? "0.0.0.0" : "127.0.0.1") << where;
      EXPECT_EQ(doc["services"][1]["listen"], lan ? "::" : "127.0.0.1") << where;
      EXPECT_EQ(doc["services"][1]["stun"]["listen"], lan ? "::" : "127.0.0.1") << where;
      // The engine takes no address for an endpoint's port: without LAN access it has no fixed one.
      EXPECT_EQ(doc["endpoints"][0].contains("listen_port"), lan) << where;
      // The guard is needed because operator[] on a const json object may not be called with a key
      // that is absent.
      if (lan) {
        EXPECT_EQ(doc["endpoints"][0]["listen_port"], 51820) << where;
      }
      EXPECT_EQ(doc["endpoints"][0]["address"], json::parse(R"(["10.0.0.2/32"])")) << where;
      EXPECT_EQ(doc["endpoints"][1], json::parse(R"({"type":"wireguard","tag":"wg-out","address":["10.0.0.3/32"]})"))
          << where;
      // Only the host of the address is replaced, so the port 8081 stays, and the debug listener
      // keeps 6060 in the same way.
      EXPECT_EQ(doc["experimental"]["v2ray_api"]["listen"], lan ? "0.0.0.0:8081" : "127.0.0.1:8081") << where;
      EXPECT_EQ(doc["experimental"]["debug"]["listen"], lan ? "0.0.0.0:6060" : "127.0.0.1:6060") << where;
      EXPECT_EQ(doc["experimental"]["cache_file"], json::parse(R"({"enabled":true})")) << where;
      // Without a controller the whole clash_api section goes, even though the mode is global and
      // would otherwise be written there as default_mode.
      if (port == 0) {
        EXPECT_FALSE(doc["experimental"].contains("clash_api")) << where;
      } else {
        EXPECT_EQ(doc["experimental"]["clash_api"],
                  json::parse(R"({"external_controller":"127.0.0.1:9097","secret":"s3cret","default_mode":"Global"})"))
            << where;
      }
    }
  }
}

// The document as a value tree keeps its members in the order they were read or converted in, which
// changes nothing: a mode rule written with its members the other way round is still ours and is
// written once. The text form answers the same.
TEST(SingboxRuntime, TheValueTreeFormIgnoresMemberOrder) {
  using nlohmann::json;
  // The first rule equals our Direct rule except for its member order, so it is taken as ours and
  // moved behind the sniff rule. The third has an extra "network" member, which makes it the
  // profile's own: it stays, and our Global rule is written ahead of it.
  const char* profile = R"({"route":{"rules":[{"outbound":"out","clash_mode":"Direct"},{"action":"sniff"},
      {"outbound":"Proxy","clash_mode":"Global","network":"tcp"}]},
    "outbounds":[{"tag":"out","type":"direct"},{"tag":"Proxy","type":"selector"}],"log":{"level":"debug"}})";
  auto doc = yaml::read(profile);
  ASSERT_TRUE(doc.has_value());
  // Changes the tree in place and returns only success or an error, so the result is read from doc
  // afterwards.
  ASSERT_TRUE(apply_singbox_runtime_settings(*doc, singbox()).has_value());
  const auto tree = yaml::to_json(*doc);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ((*tree)["route"]["rules"], json::parse(R"([{"action":"sniff"},{"clash_mode":"Direct","outbound":"out"},
      {"clash_mode":"Global","outbound":"Proxy"},{"outbound":"Proxy","clash_mode":"Global","network":"tcp"}])"));
  EXPECT_EQ((*tree)["log"]["level"], "info");
  EXPECT_EQ((*tree)["outbounds"].size(), 2u);

  const auto text = apply_runtime_settings(std::string_view(profile), singbox());
  ASSERT_TRUE(text.has_value());
  // json objects compare by content, so the two forms may order their members differently and
  // still be equal.
  EXPECT_EQ(json::parse(*text), *tree);

  // A list is the wrong kind of document and must give the same message as the text "[1]" does
  // below.
  yaml::Value list = yaml::Value::sequence();
  EXPECT_EQ(en(apply_singbox_runtime_settings(list, singbox()).error()), "sing-box config must be a JSON object");
}

// Separates two failures: "[1]" is valid JSON of the wrong kind, while a member without a value is
// not JSON at all. Each must be readable in both languages.
TEST(SingboxRuntime, Refusals) {
  EXPECT_EQ(en(apply_runtime_settings("[1]", singbox()).error()), "sing-box config must be a JSON object");
  EXPECT_EQ(zh(apply_runtime_settings("[1]", singbox()).error()), "sing-box 配置必须是 JSON 对象");
  auto bad = apply_runtime_settings("{\"a\":}", singbox());
  EXPECT_TRUE(en(bad.error()).starts_with("Invalid sing-box config JSON: ")) << en(bad.error());
  EXPECT_NE(en(bad.error()).find("at line 1 column"), std::string::npos) << en(bad.error());
  EXPECT_TRUE(zh(bad.error()).starts_with("sing-box 配置 JSON 无效：")) << zh(bad.error());
  // YAML is not JSON for sing-box.
  EXPECT_FALSE(apply_runtime_settings("a: 1\n", singbox()).has_value());
}

}  // namespace
}  // namespace velmoran::core::runtime
