#pragma once
// The console table of a benchmark program in plain text (so that the figure line printed after it
// is not wrapped in colour codes), keeping each benchmark's real time per iteration for the figure.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmoran::bench {

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(OO_Tabular) {}

  // Real time per iteration, in each benchmark's own unit, by function name ("BM_SaveStore").
  std::map<std::string, double> time_per_iteration;
  bool failed = false;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred)
        failed = true;
      else if (run.run_type == Run::RT_Iteration)
        time_per_iteration[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }

  // The time of one benchmark, 0 when it did not run.
  double time_of(const std::string& function_name) const {
    auto it = time_per_iteration.find(function_name);
    return it == time_per_iteration.end() ? 0 : it->second;
  }
};

// Runs the benchmarks named on the command line (all by default) into `reporter`.
inline void run_benchmarks(int argc, char** argv, FigureReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace velmoran::bench
