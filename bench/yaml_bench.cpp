// Round trip of a large subscription through the YAML layer (read into the value tree, write
// back as text) against the parser library's own document build and emit of the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libfyaml.h>

#include <cstdlib>
#include <string>

#include "bench/figure_reporter.h"
#include "core/yaml/yaml.h"

namespace {

std::string make_subscription() {
  std::string s;
  s.reserve(3 << 20);
  s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  s += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - https://dns.example/dns-query\n";
  s += "proxies:\n";
  static const char* kRegions[] = {"香港", "日本", "新加坡", "美国", "台湾"};
  for (int i = 0; i < 5000; ++i) {
    const std::string host = fmt::format("node{}.example.net", i);
    s += fmt::format("  - name: \"{} {:04d} 🇭🇰\"\n", kRegions[i % 5], i);
    s += "    type: vmess\n";
    s += fmt::format("    server: {}\n", host);
    s += fmt::format("    port: {}\n", 10000 + i);
    s += fmt::format("    uuid: {:08x}-1b2c-4d3e-8f40-{:012x}\n", i * 2654435761u, i * 40503u);
    s += "    alterId: 0\n    cipher: auto\n    tls: true\n";
    s += "    network: ws\n    ws-opts:\n";
    s += fmt::format("      path: /ws/{}\n      headers:\n        Host: {}\n", i, host);
  }
  s += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < 5000; ++i) s += fmt::format("      - \"{} {:04d} 🇭🇰\"\n", kRegions[i % 5], i);
  s += "rules:\n";
  for (int i = 0; i < 30000; ++i) {
    switch (i % 3) {
      case 0: s += fmt::format("  - DOMAIN-SUFFIX,s{}.example.com,PROXY\n", i); break;
      case 1: s += fmt::format("  - DOMAIN-KEYWORD,kw{},DIRECT\n", i); break;
      default: s += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i >> 8) & 255, i & 255); break;
    }
  }
  s += "  - MATCH,PROXY\n";
  return s;
}

const std::string& subscription() {
  static const std::string text = make_subscription();
  return text;
}

void BM_layer_roundtrip(benchmark::State& state) {
  const std::string& text = subscription();
  for (auto _ : state) {
    auto value = velmoran::core::yaml::read(text);
    if (!value) {
      state.SkipWithError(value.error().text().c_str());
      return;
    }
    auto out = velmoran::core::yaml::write(*value);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_library_roundtrip(benchmark::State& state) {
  const std::string& text = subscription();
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  for (auto _ : state) {
    fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    if (doc == nullptr) {
      state.SkipWithError("the library refused the text");
      return;
    }
    char* out = fy_emit_document_to_string(doc, FYECF_MODE_BLOCK);
    benchmark::DoNotOptimize(out);
    std::free(out);
    fy_document_destroy(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_library_roundtrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_layer_roundtrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  fmt::print("subscription: {} bytes\n", subscription().size());
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double layer = reporter.time_of("BM_layer_roundtrip");
  const double library = reporter.time_of("BM_library_roundtrip");
  if (reporter.failed || layer <= 0 || library <= 0) {
    fmt::print("yaml_roundtrip ratio: unavailable (a run failed)\n");
    return 1;
  }
  fmt::print("yaml_roundtrip ratio: {:.2f}\n", layer / library);
  return 0;
}
