// Bytes allocated by the YAML layer per input byte: the script worker runs under a cap on the
// bytes it allocates in total (freed or not), so what counts here is the sum of every request,
// not the peak. Every malloc, calloc and realloc of the program (operator new included) is
// counted on its way to the C library's allocator.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/figure_reporter.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

extern "C" {
// The replacements below must call these glibc entry points: a call to malloc from inside malloc
// would come straight back to itself.
void* __libc_malloc(std::size_t);  // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Constant-initialised, so allocations made by other static initialisers before main already find
// a valid counter. It only grows; users take the difference of two readings.
std::atomic<std::uint64_t> g_allocated{0};

// Relaxed order is enough because only the sum matters and no other data is published through it.
// Nothing here may allocate, or malloc would recurse.
void count(std::size_t n) { g_allocated.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

extern "C" {
// Counted before the allocator is asked, so a request that fails counts too.
void* malloc(std::size_t n) {
  count(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}
// The whole new size counts, not the growth, even when the block is extended in place: a buffer
// grown through 16, 32 and 64 bytes adds 112.
void* realloc(void* p, std::size_t n) {
  count(n);
  return __libc_realloc(p, n);
}
// Leaves the counter alone, since freed bytes stay part of the sum. It must be replaced along with
// the others so that blocks go back to the allocator that made them.
void free(void* p) { __libc_free(p); }
void* aligned_alloc(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  count(n);
  *out = __libc_memalign(align, n);
  // This function reports through its return value, an error number or 0, where the others return
  // the pointer.
  return *out == nullptr ? 12 /* ENOMEM */ : 0;
}
}

namespace {

// A Clash configuration of the size users bring: tens of thousands of proxies of the usual
// shapes, a group listing them all and a long rule list.
std::string make_configuration() {
  // Reserves 9 MiB up front to spare the appends below repeated regrowth and copying.
  std::string s;
  s.reserve(9 << 20);
  s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: true\n";
  s += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n    - 223.5.5.5\n"
       "    - https://dns.example/dns-query\n";
  s += "proxies:\n";
  static const char* kRegions[] = {"香港", "日本", "新加坡", "美国", "台湾"};
  constexpr int kProxies = 33000;
  // The index picks both region and protocol: i = 7 gives region 2 and shape 1, an ss proxy on
  // port 20007. With i below 33000 the computed ports stay under 65536.
  for (int i = 0; i < kProxies; ++i) {
    const std::string host = fmt::format("node{}.example.net", i);
    s += fmt::format("  - name: \"{} {:05d} 🇭🇰\"\n", kRegions[i % 5], i);
    switch (i % 3) {
      case 0:
        s += fmt::format("    type: vmess\n    server: {}\n    port: {}\n", host, 10000 + i % 50000);
        // The products wrap modulo 2^32 as unsigned arithmetic. The factor is odd, so different
        // indexes give different values: i = 3 gives daa66d13.
        s += fmt::format("    uuid: {:08x}-1b2c-4d3e-8f40-{:012x}\n", i * 2654435761u, i * 40503u);
        s += "    alterId: 0\n    cipher: auto\n    tls: true\n    udp: true\n";
        s += fmt::format("    network: ws\n    ws-opts:\n      path: /ws/{}\n      headers:\n        Host: {}\n", i,
                         host);
        break;
      case 1:
        s += fmt::format("    type: ss\n    server: {}\n    port: {}\n", host, 20000 + i % 40000);
        s += fmt::format("    cipher: aes-256-gcm\n    password: \"pw{:08x}\"\n    udp: true\n", i * 2246822519u);
        break;
      default:
        s += fmt::format("    type: trojan\n    server: {}\n    port: 443\n    password: t{:x}\n", host,
                         i * 3266489917u);
        s += fmt::format("    sni: {}\n    alpn: [h2, http/1.1]\n    skip-cert-verify: false\n", host);
        break;
    }
  }
  s += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  // Must build each name exactly as the proxies loop does, from the same region and five-digit
  // index, or the group would list proxies that do not exist.
  for (int i = 0; i < kProxies; ++i) s += fmt::format("      - \"{} {:05d} 🇭🇰\"\n", kRegions[i % 5], i);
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

// Built on the first call and kept for the whole run, so every caller reads the same text and the
// returned reference stays valid.
const std::string& configuration() {
  static const std::string text = make_configuration();
  return text;
}

struct Figures {
  double read = 0;     // bytes allocated per input byte by yaml::read
  double to_json = 0;  // by to_ordered_json of the tree read
  bool ok = false;
};

// Takes three readings of the counter around one read and one conversion. The text is fetched
// before the first reading, which keeps its construction out of the figures; for a text of 8 MB,
// 24 MB requested would give 3.0. The counter is shared by the whole program, so anything another
// thread allocated meanwhile would be included.
Figures measure() {
  const std::string& text = configuration();
  Figures f;
  const std::uint64_t before_read = g_allocated.load();
  auto value = velmoran::core::yaml::read(text);
  const std::uint64_t after_read = g_allocated.load();
  if (!value) {
    fmt::print("read failed: {}\n", value.error().text());
    return f;
  }
  auto json = velmoran::core::yaml::to_ordered_json(*value);
  // Read before any printing, whose own allocations would otherwise be added to the conversion.
  const std::uint64_t after_json = g_allocated.load();
  if (!json) {
    fmt::print("to_ordered_json failed: {}\n", json.error().text());
    return f;
  }
  f.read = static_cast<double>(after_read - before_read) / static_cast<double>(text.size());
  f.to_json = static_cast<double>(after_json - after_read) / static_cast<double>(text.size());
  // Set only once both steps have succeeded; an early return leaves it false and the ratios at 0.
  f.ok = true;
  return f;
}

// The tree is destroyed at the end of each iteration, so the time covers freeing it as well as
// reading.
void BM_read(benchmark::State& state) {
  const std::string& text = configuration();
  for (auto _ : state) {
    auto value = velmoran::core::yaml::read(text);
    if (!value) {
      state.SkipWithError(value.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_to_ordered_json(benchmark::State& state) {
  // Read once outside the timed loop, so the time is that of the conversion and of freeing its
  // result.
  auto value = velmoran::core::yaml::read(configuration());
  if (!value) {
    state.SkipWithError(value.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto json = velmoran::core::yaml::to_ordered_json(*value);
    benchmark::DoNotOptimize(&*json);
  }
}

BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_to_ordered_json)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // This first call also builds the text, before any benchmark or counter reading starts.
  fmt::print("configuration: {} bytes\n", configuration().size());
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const Figures f = measure();
  // Either a failed benchmark or a failed measurement withholds both ratios and makes the exit
  // status 1.
  if (reporter.failed || !f.ok) {
    fmt::print("yaml_read alloc ratio: unavailable (a run failed)\n");
    return 1;
  }
  fmt::print("to_ordered_json alloc ratio: {:.1f}\n", f.to_json);
  fmt::print("yaml_read alloc ratio: {:.1f}\n", f.read);
  return 0;
}
