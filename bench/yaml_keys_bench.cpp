// Reading one block mapping of many keys: every key is checked against all earlier ones for a
// duplicate, which must cost the same per key however large the mapping grows. Integer keys, and
// keys of mixed kinds (integers, floats, text, sequences), are read at 16,384, 32,768 and 65,536
// keys. The figure is the time per key at 65,536 integer keys over the time per key at 16,384:
// about 1 for a linear check, 4 for a quadratic one. Last line: "yaml_keys_64k_vs_16k ratio: X".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench/figure_reporter.h"
#include "core/yaml/yaml.h"

namespace {

std::string int_keys(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}: 0\n", i);
  return out;
}

std::string mixed_keys(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out += fmt::format("{}: 0\n", i); break;
      case 1: out += fmt::format("{}.5: 0\n", i); break;
      case 2: out += fmt::format("k{}: 0\n", i); break;
      default: out += fmt::format("? [{}, x]\n: 0\n", i); break;
    }
  }
  return out;
}

void read_mapping(benchmark::State& state, const std::string& text, int keys) {
  for (auto _ : state) {
    auto v = velmoran::core::yaml::read(text);
    if (!v || v->size() != static_cast<std::size_t>(keys)) {
      state.SkipWithError(v ? "wrong number of keys" : v.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->entries().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * keys);
}

}  // namespace

int main(int argc, char** argv) {
  for (int keys : {16384, 32768, 65536}) {
    const std::string name = fmt::format("{}k", keys / 1024);
    benchmark::RegisterBenchmark(("BM_int_keys_" + name).c_str(),
                                 [keys, text = int_keys(keys)](benchmark::State& s) { read_mapping(s, text, keys); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("BM_mixed_keys_" + name).c_str(),
                                 [keys, text = mixed_keys(keys)](benchmark::State& s) { read_mapping(s, text, keys); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double small = reporter.time_of("BM_int_keys_16k");
  const double large = reporter.time_of("BM_int_keys_64k");
  if (reporter.failed || small <= 0 || large <= 0) {
    fmt::print("yaml_keys_64k_vs_16k ratio: unavailable (a run failed)\n");
    return 1;
  }
  fmt::print("int keys: {:.1f} ns per key at 16k, {:.1f} ns per key at 64k\n", small * 1e6 / 16384,
             large * 1e6 / 65536);
  fmt::print("yaml_keys_64k_vs_16k ratio: {:.2f}\n", (large / 65536) / (small / 16384));
  return 0;
}
