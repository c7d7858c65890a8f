// test-label: render
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/test_support.h"
#include "core/runtime/runtime_settings.h"

namespace velmoran::core::runtime {
namespace {

using test_support::en;
using test_support::zh;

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

RuntimeSettings singbox(bool tun = false, bool ipv6 = true) {
  RuntimeSettings s = mihomo(tun, ipv6);
  s.engine = EngineKind::Singbox;
  return s;
}

std::string apply(std::string_view config, const RuntimeSettings& s) {
  auto r = apply_runtime_settings(config, s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : en(r.error()));
  return r.value_or("");
}

TEST(MihomoRuntime, WithoutTun) {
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

TEST(MihomoRuntime, SmallerCases) {
  struct Case {
    const char* name;
    const char* config;
    RuntimeSettings settings;
    const char* must_hold;
    const char* must_not_hold;
  };
  RuntimeSettings no_controller = mihomo();
  no_controller.controller_port = 0;
  const Case cases[] = {
      {"no controller keeps the profile's own", "external-controller: 0.0.0.0:1\n", no_controller,
       "external-controller: \"0.0.0.0:1\"\n", "secret"},
      {"no rules: nothing added", "proxies: []\n", mihomo(), "proxies: []\n", "IP-CIDR"},
      {"rules not a list: left", "rules: x\n", mihomo(), "rules: x\n", "IP-CIDR"},
      {"tun without ipv6 route", "proxies: []\n", mihomo(true, false), "  ipv6: false\n", "inet6-"},
      {"tun off leaves sections", "tun:\n  enable: true\n", mihomo(), "tun:\n  enable: true\nmixed-port", "gvisor"},
  };
  for (const auto& c : cases) {
    const std::string out = apply(c.config, c.settings);
    EXPECT_NE(out.find(c.must_hold), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find(c.must_not_hold), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(MihomoRuntime, UnreadableTextGivesReaderError) {
  auto r = apply_runtime_settings("a: [1\n", mihomo());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(zh(r.error()).find("line"), std::string::npos) << zh(r.error());
}

TEST(SingboxRuntime, TunReplacesOldInboundAndAddsSniff) {
  const char* profile = R"({"log":{"level":"warning","timestamp":true},
    "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":1},
                {"type":"tun","tag":"tun-in","address":["10.0.0.1/30"]},
                {"type":"socks","tag":"tun-in"},{"type":"socks","tag":"keep"}],
    "dns":{"strategy":"prefer_ipv4","final":"x"},
    "experimental":{"clash_api":{"external_ui":"ui","secret":"old"},"cache_file":{"enabled":true}},
    "route":{"rules":[{"outbound":"x"}]}})";
  RuntimeSettings s = singbox(true, false);
  s.log_level = "warning";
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
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "outbound": "x"
      }
    ]
  }
})");
}

TEST(SingboxRuntime, SmallerCases) {
  using nlohmann::json;
  auto doc = [](std::string_view config, const RuntimeSettings& s) { return json::parse(apply(config, s)); };

  // Without TUN: no sections are created; LAN access listens everywhere.
  RuntimeSettings lan = singbox();
  lan.allow_lan = true;
  lan.controller_port = 0;
  EXPECT_EQ(doc(R"({"inbounds":[{"type":"mixed"}],"route":5})", lan),
            json::parse(R"({"inbounds":[{"type":"mixed","listen":"::","listen_port":7897}],"route":5})"));

  // TUN with an IPv6 route: both address families, "ipv4_only" dropped, other strategies kept.
  json with_v6 = doc(R"({"dns":{"strategy":"ipv4_only"},"route":{"rules":[{"action":"sniff","sniffer":["tls"]}]}})",
                     singbox(true, true));
  EXPECT_FALSE(with_v6["dns"].contains("strategy"));
  EXPECT_EQ(with_v6["route"]["rules"], json::parse(R"([{"action":"sniff","sniffer":["tls"]}])"));
  EXPECT_EQ(with_v6["inbounds"][0]["address"], json::parse(R"(["172.19.0.1/30","fdfe:dcba:9876::1/126"])"));
  EXPECT_EQ(with_v6["inbounds"][0]["route_exclude_address"].size(), 7u);
  EXPECT_EQ(doc(R"({"dns":{"strategy":"prefer_ipv6"}})", singbox(true, true))["dns"]["strategy"], "prefer_ipv6");

  // Sections of the wrong kind are replaced where TUN needs them.
  json replaced = doc(R"({"inbounds":{},"route":[],"experimental":1})", singbox(true, false));
  EXPECT_EQ(replaced["inbounds"].size(), 1u);
  EXPECT_EQ(replaced["route"], json::parse(R"({"rules":[{"action":"sniff"}]})"));
  EXPECT_EQ(replaced["experimental"].size(), 1u);
  EXPECT_FALSE(replaced.contains("dns"));
}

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
