// The engine's proxies reply of a large subscription made into what the Nodes page reads: 17,000
// nodes with their delay histories, 350 groups of 1,500 members each and GLOBAL listing them all,
// read into the node table and written as the page's reply, against a bare parse of the same reply
// by the JSON library. Every allocation of the program is counted on its way to the C library, so
// that the figures also say what the reading holds at its peak beside the reply itself, and how
// large the page's reply is.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/engine/bridge/proxies.h"
#include "bench/figure_reporter.h"

extern "C" {
void* __libc_malloc(std::size_t);  // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Bytes held now and the most held since the last reset.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void add(void* p) {
  if (p == nullptr) return;
  const std::int64_t now = g_held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void remove(void* p) {
  if (p != nullptr) g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  add(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  add(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  remove(old);
  void* p = __libc_realloc(old, n);
  add(p != nullptr ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  remove(p);
  __libc_free(p);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  add(p);
  return p;
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  add(p);
  return p;
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  *out = __libc_memalign(align, n);
  add(*out);
  return *out == nullptr ? 12 /* ENOMEM */ : 0;
}
}

namespace {

using namespace velmoran::app;

constexpr int kNodes = 17000;
constexpr int kGroups = 350;
constexpr int kMembers = 1500;

std::string node_name(int i) {
  static const char* kRegions[] = {"🇭🇰 HK", "🇯🇵 JP", "🇸🇬 SG", "🇺🇸 US", "🇹🇼 TW"};
  return fmt::format("{} {:05d}", kRegions[i % 5], i);
}

// The reply as the engine writes it: the nodes with their own history and the primary probe's in
// "extra", the groups with their members, every entry's fields in byte order.
std::string make_reply() {
  std::string s;
  s.reserve(12 << 20);
  s += R"({"proxies":{)";
  const std::string record = R"({"time":"2026-12-19T10:00:00.000000000+08:00","delay":)";
  for (int i = 0; i < kNodes; ++i) {
    const int delay = 40 + i % 400;
    s += fmt::format(R"("{}":{{"alive":{},"extra":{{"http://www.gstatic.com/generate_204":{{"alive":true,)"
                     R"("history":[{}{}}}]}}}},"history":[{}{}}}],"name":"{}","tfo":false,"type":"Vmess",)"
                     R"("udp":true,"xudp":true}},)",
                     node_name(i), i % 9 != 0 ? "true" : "false", record, delay, record, delay, node_name(i));
  }
  for (int g = 0; g < kGroups; ++g) {
    s += fmt::format(R"("Group {:03d}":{{"alive":true,"all":[)", g);
    for (int m = 0; m < kMembers; ++m)
      s += fmt::format(R"({}"{}")", m == 0 ? "" : ",", node_name((g * 97 + m) % kNodes));
    s += fmt::format(R"(],"history":[],"name":"Group {:03d}","now":"{}","type":"{}"}},)", g, node_name(g),
                     g % 4 == 0 ? "URLTest" : "Selector");
  }
  s += R"("GLOBAL":{"all":[)";
  for (int g = 0; g < kGroups; ++g) s += fmt::format(R"({}"Group {:03d}")", g == 0 ? "" : ",", g);
  for (int i = 0; i < kNodes; ++i) s += fmt::format(R"(,"{}")", node_name(i));
  s += R"(],"history":[],"name":"GLOBAL","now":"Group 000","type":"Selector"}}})";
  return s;
}

const std::string& reply() {
  static const std::string text = make_reply();
  return text;
}

// The reference: the JSON library decodes the reply.
void BM_bare_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(reply());
    benchmark::DoNotOptimize(doc.size());
  }
}

// What the Nodes page's command does with it: the node table read and the page's reply written.
void BM_groups(benchmark::State& state) {
  for (auto _ : state) {
    auto table = bridge::read_proxy_groups(reply());
    if (!table) {
      state.SkipWithError("the reply was refused");
      return;
    }
    std::string page = bridge::write_proxy_groups(*table);
    benchmark::DoNotOptimize(page.data());
  }
}

BENCHMARK(BM_bare_parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_groups)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const std::string& text = reply();
  // One reading outside the timing: the most it holds beside the reply, and the page's reply.
  g_peak.store(g_held.load());
  const std::int64_t before = g_held.load();
  std::size_t page_bytes = 0, nodes = 0, references = 0;
  {
    auto table = bridge::read_proxy_groups(text);
    if (!table) {
      fmt::print("proxies reply: refused\n");
      return 1;
    }
    nodes = table->nodes.size();
    for (const auto& g : table->groups) references += g.members.size();
    page_bytes = bridge::write_proxy_groups(*table).size();
  }
  const double held_mb = static_cast<double>(g_peak.load() - before) / (1 << 20);
  fmt::print("reply: {:.1f} MB, {} groups, {} nodes, {} member references\n", text.size() / 1048576.0, kGroups + 1,
             nodes, references);
  fmt::print("held at the peak beside the reply: {:.1f} MB; page reply: {:.1f} MB\n", held_mb, page_bytes / 1048576.0);

  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double bare = reporter.time_of("BM_bare_parse");
  const double groups = reporter.time_of("BM_groups");
  if (reporter.failed || bare <= 0 || groups <= 0) {
    fmt::print("proxies ratio: unavailable (a run failed)\n");
    return 1;
  }
  fmt::print("proxies ratio: {:.2f}\n", groups / bare);
  return 0;
}
