// Round trip of a large subscription through the YAML layer (read into the value tree, write
// back as text) against the parser library's own document build and emit of the same text. The
// library's bare events of the text, which the layer reads, are measured beside them: their share
// of the library's round trip is the least ratio any reader of them can reach.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <string>

#include "bench/figure_reporter.h"
#include "bench/library_roundtrip.h"
#include "bench/sample_profile.h"
#include "core/yaml/yaml.h"

namespace {

std::string make_subscription() {
  return velmoran::bench::make_sample_profile(
      {{"香港", "日本", "新加坡", "美国", "台湾"}, 5000, " 🇭🇰", true, 30000, 0});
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
  std::string out;
  for (auto _ : state) {
    if (!velmoran::bench::library_roundtrip(text, out)) {
      state.SkipWithError("the library refused the text");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_library_events(benchmark::State& state) {
  const std::string& text = subscription();
  for (auto _ : state) {
    const std::size_t events = velmoran::bench::library_events(text);
    if (events == 0) {
      state.SkipWithError("the library refused the text");
      return;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_library_roundtrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_library_events)->Unit(benchmark::kMillisecond)->MinTime(2.0);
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
  if (const double events = reporter.time_of("BM_library_events"); events > 0)
    fmt::print("the library's events alone: {:.2f} of its round trip\n", events / library);
  fmt::print("yaml_roundtrip ratio: {:.2f}\n", layer / library);
  return 0;
}
