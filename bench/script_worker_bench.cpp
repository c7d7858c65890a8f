// The script worker near its input limit: the real executable in its worker mode, through the
// parent's runner, with a script that hands back what it was given, on a configuration of about
// 8 MB (the limit is 8 MiB). The worker reads the request, turns the YAML into the script's JSON,
// runs the script and writes the result as YAML again, all of it inside the parent's five-second
// deadline. The figure is the worker's time over one bare YAML parse and emit of the same
// configuration, measured in the same run; the worker's own time is in the table above it.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "app/script_worker/runner.h"
#include "bench/figure_reporter.h"
#include "core/render/override.h"
#include "core/yaml/yaml.h"

namespace {

using namespace velmoran;

const std::string& near_limit_config() {
  static const std::string config = [] {
    std::string text = "mixed-port: 7890\nproxies:\n";
    for (int i = 0;; ++i) {
      std::string node = fmt::format(
          "  - name: \"HK {:05d}\"\n    type: vmess\n    server: node{}.example.net\n    port: {}\n"
          "    uuid: 2b1c7a56-58cf-4c4f-9d0e-{:012x}\n    alterId: 0\n    cipher: auto\n    tls: true\n"
          "    network: ws\n    ws-opts:\n      path: /ws/{}\n      headers:\n        Host: node{}.example.net\n",
          i, i, 10000 + i % 50000, i, i, i);
      if (text.size() + node.size() > 8'200'000) break;
      text += node;
    }
    return text;
  }();
  return config;
}

// CPU time of the children this process has reaped, in milliseconds.
double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_WorkerNearTheLimit(benchmark::State& state) {
  const app::script_worker::WorkerProcessRunner runner(VELMORAN_APP);
  const double cpu_before = children_cpu_ms();
  for (auto _ : state) {
    // The deadline of the application is five seconds; the bench waits longer so that a slow run
    // is measured rather than cut off.
    auto out = runner.run("function main(c) { c['x-seen'] = c.proxies.length; return c; }", near_limit_config(),
                          std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto result = out ? core::render::parse_script_worker_result(*out) : std::move(out);
    if (!result) {
      state.SkipWithError("the worker gave no result");
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
  // The worker's own CPU time (user and system) per run, which a loaded machine stretches less
  // than the wall-clock time.
  state.counters["worker_cpu_ms"] = (children_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}

void BM_YamlParseEmit(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = core::yaml::read(near_limit_config());
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    auto text = core::yaml::write(*doc);
    benchmark::DoNotOptimize(text->data());
  }
}

// Real time decides the number of runs: the work is the child's, and this process only waits.
BENCHMARK(BM_WorkerNearTheLimit)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_YamlParseEmit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double reference = reporter.time_of("BM_YamlParseEmit");
  const double worker = reporter.time_of("BM_WorkerNearTheLimit");
  if (reporter.failed || reference <= 0) {
    fmt::print("worker ratio: failed\n");
    return 1;
  }
  fmt::print("worker ratio: {:.2f}\n", worker / reference);
  return 0;
}
