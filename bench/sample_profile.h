#pragma once
// A large generated mihomo profile for the benchmarks: vmess-over-WebSocket proxies, one select
// group holding them all, and a long rule list.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace velmoran::bench {

struct SampleProfileShape {
  std::vector<std::string_view> regions;  // proxy names cycle through these
  int proxies = 0;
  std::string_view name_suffix;  // after the region and the number, e.g. " 🇭🇰"
  bool dns = false;              // a small dns block after the header
  int rules = 0;                 // rule lines before MATCH; 0: as many as reach `min_bytes`
  std::size_t min_bytes = 0;
};

inline std::string make_sample_profile(const SampleProfileShape& shape) {
  std::string s;
  s.reserve(3 << 20);
  s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  if (shape.dns) s += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - https://dns.example/dns-query\n";
  s += "proxies:\n";
  const auto name = [&](int i) {
    return fmt::format("{} {:04d}{}", shape.regions[i % shape.regions.size()], i, shape.name_suffix);
  };
  for (int i = 0; i < shape.proxies; ++i) {
    const std::string host = fmt::format("node{}.example.net", i);
    s += fmt::format("  - name: \"{}\"\n", name(i));
    s += "    type: vmess\n";
    s += fmt::format("    server: {}\n", host);
    s += fmt::format("    port: {}\n", 10000 + i);
    s += fmt::format("    uuid: {:08x}-1b2c-4d3e-8f40-{:012x}\n", i * 2654435761u, i * 40503u);
    s += "    alterId: 0\n    cipher: auto\n    tls: true\n";
    s += "    network: ws\n    ws-opts:\n";
    s += fmt::format("      path: /ws/{}\n      headers:\n        Host: {}\n", i, host);
  }
  s += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < shape.proxies; ++i) s += fmt::format("      - \"{}\"\n", name(i));
  s += "rules:\n";
  for (int i = 0; shape.rules > 0 ? i < shape.rules : s.size() < shape.min_bytes; ++i) {
    switch (i % 3) {
      case 0: s += fmt::format("  - DOMAIN-SUFFIX,s{}.example.com,PROXY\n", i); break;
      case 1: s += fmt::format("  - DOMAIN-KEYWORD,kw{},DIRECT\n", i); break;
      default: s += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i >> 8) & 255, i & 255); break;
    }
  }
  s += "  - MATCH,PROXY\n";
  return s;
}

}  // namespace velmoran::bench
