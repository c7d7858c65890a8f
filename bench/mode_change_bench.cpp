// How long the window's reads of the engine's status and mode wait while a routing-mode change
// rewrites the configuration the engine runs. A manager holds a generated profile of 17,000 nodes as
// what its engine runs (shown running; no process is started, nothing is written); one thread
// changes the mode back and forth, which rewrites the whole text each time, while the main thread
// reads the status with the running value (what `core_status` and `core_mode` answer from) every
// millisecond. The figure is the worst read during the changes over the median rewrite: near 0 when
// the rewrite runs outside the lock the reads take, near 1 when a read waits for a whole rewrite.
//
//   mode_change_bench [--changes N]   (default 6)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/manager.h"
#include "app/engine/running_config.h"
#include "bench/sample_profile.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace engine = velmoran::app::engine;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int changes = 6;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--changes") changes = std::max(1, std::atoi(argv[i + 1]));

  const std::string profile = velmoran::bench::make_sample_profile(
      {.regions = {"HK", "JP", "SG", "US"}, .proxies = 17000, .name_suffix = "", .dns = false, .rules = 2000});
  const fs::path runtime = fs::temp_directory_path() / ("velmoran-mode-bench-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  auto manager = engine::core_manager_new("", runtime);
  engine::RunningConfig value;
  value.mode = "rule";
  engine::record_running_config(*manager, profile, value);
  engine::set_core_status(*manager, engine::CoreStatus::running());

  std::vector<double> rewrites;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < changes; ++i) {
      const auto t0 = Clock::now();
      engine::record_running_mode(*manager, i % 2 == 0 ? "global" : "rule");
      rewrites.push_back(ms(Clock::now() - t0));
    }
    done = true;
  });
  std::vector<double> reads;
  while (!done) {
    const auto t0 = Clock::now();
    const auto view = engine::engine_view(*manager);
    reads.push_back(ms(Clock::now() - t0));
    if (!view.running) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  changer.join();
  engine::set_core_status(*manager, engine::CoreStatus::stopped());
  manager.reset();
  std::error_code ec;
  fs::remove_all(runtime, ec);

  std::sort(rewrites.begin(), rewrites.end());
  std::sort(reads.begin(), reads.end());
  const double rewrite_median = rewrites[rewrites.size() / 2];
  const double worst = reads.empty() ? 0 : reads.back();
  std::printf("profile: %zu bytes, 17000 nodes\n", profile.size());
  std::printf("mode change rewrite: median %.1f ms over %d changes\n", rewrite_median, changes);
  std::printf("status reads during the changes: median %.3f ms, worst %.3f ms (%zu reads)\n",
              reads.empty() ? 0 : reads[reads.size() / 2], worst, reads.size());
  std::printf("mode change status wait ratio: %.3f\n", rewrite_median > 0 ? worst / rewrite_median : 0.0);
  return 0;
}
