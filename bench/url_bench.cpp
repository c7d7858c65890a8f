// URL parsing speed: every input of the URL conformance data, parsed against its base, per
// iteration. The last line is the figure: "url_parse: N ns/url".
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figure_reporter.h"
#include "core/url/url.h"

namespace {

using velmoran::core::url::Url;

// Holds the parsed test data in memory and times Url::parse alone over it. One benchmark iteration
// is a pass over the whole list, so main divides the iteration time by the list's length. The
// benchmark and main share that list through inputs(); an empty one skips the benchmark and makes
// main return 1.
struct Input {
  std::string text;
  std::optional<Url> base;
};

std::vector<Input> load_inputs() {
  std::vector<Input> inputs;
  std::ifstream in(std::string(VELMORAN_SOURCE_DIR) + "/../shared/testdata/urltestdata.json", std::ios::binary);
  if (!in) return inputs;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON gives a discarded value, which the is_array check turns
  // into an empty list.
  auto data = nlohmann::json::parse(text.str(), nullptr, false);
  if (!data.is_array()) return inputs;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    Input input{entry["input"].get<std::string>(), std::nullopt};
    if (entry["base"].is_string()) {
      auto base = Url::parse(entry["base"].get<std::string>());
      // A base that fails to parse stays empty; the entry is still timed, without a base.
      if (base) input.base = std::move(*base);
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

const std::vector<Input>& inputs() {
  // Loaded on the first call, which the benchmark makes before its timed loop, so file reading
  // stays out of the figure.
  static const std::vector<Input> all = load_inputs();
  return all;
}

void BM_UrlParse(benchmark::State& state) {
  const auto& all = inputs();
  if (all.empty()) {
    state.SkipWithError("urltestdata.json not found");
    return;
  }
  for (auto _ : state) {
    for (const auto& input : all) {
      auto url = Url::parse(input.text, input.base ? &*input.base : nullptr);
      // Keeps the compiler from dropping a parse whose result is unused.
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_UrlParse)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const auto count = inputs().size();
  const double ns_per_iteration = reporter.time_of("BM_UrlParse");
  if (count == 0 || ns_per_iteration <= 0) {
    fmt::print("url_parse: no figure (urltestdata.json not found)\n");
    return 1;
  }
  // For example, 500000 ns per iteration over 1000 inputs prints 500 ns/url.
  fmt::print("url_parse: {:.0f} ns/url\n", ns_per_iteration / static_cast<double>(count));
  return 0;
}
