#pragma once
// The status menu's latency test at work: the nodes of one test in a queue, a fixed small set of
// worker threads that measure them one at a time, the test's deadline, and its results handed to
// the owner in batches on one thread (the conductor), with the rows shown at a paced rate while
// they come. The threads are started with the first test and serve every later one, so the number
// of threads does not grow with the nodes, the tests or how often they are started. A new test
// replaces the one under way: that one's nodes not yet taken are dropped, and nothing of it is
// handed on any more (the owner has settled it already).
//
// Every callback of a test but `measure` runs on the conductor, one at a time; `measure` runs on a
// worker. None is called under the run's lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/platform/clock/clock.h"
#include "app/platform/tasks/thread_scope.h"
#include "app/tray/node_section.h"

namespace velmoran::app::tray {

// When the rows of a running test are shown again: at once for the first results, then at most once
// per spacing, which is the interval or `cost_share` times as long as the last showing took,
// whichever is longer (showing builds the whole section, in time proportional to its rows: a large
// group's showings stay a small share of the work). Rows waiting when nothing more came within the
// interval go out whatever the spacing.
class RowPacer {
 public:
  using Duration = std::chrono::nanoseconds;  // monotonic
  RowPacer(Duration interval, int cost_share) : interval_(interval), cost_share_(cost_share) {}

  // Results were recorded: the rows wait to be shown.
  void changed() { waiting_ = true; }
  bool waiting() const { return waiting_; }
  // Whether the waiting rows go out at `now`; `quiet`: nothing came for an interval.
  bool due(Duration now, bool quiet) const;
  // They went out: shown from `started` to `ended`.
  void shown(Duration started, Duration ended);
  Duration interval() const { return interval_; }

 private:
  Duration interval_;
  int cost_share_;
  bool waiting_ = false;
  std::optional<Duration> last_;
  Duration cost_{0};
};

// One node's result.
struct NodeResult {
  std::string node;
  NodeOutcome outcome;
  std::optional<DelaySample> sample;  // a delay's measurement
};

class LatencyRun {
 public:
  using Instant = platform::Clock::Duration;
  static constexpr std::size_t kWorkers = 10;

  // What a test measures, and until when.
  struct Plan {
    std::vector<std::string> nodes;
    Instant deadline;
  };
  struct Test {
    // First, on the conductor: the nodes and the deadline; none when the owner has settled the
    // test already (nothing to test, no controller, ended meanwhile).
    std::function<std::optional<Plan>()> begin;
    // On a worker: one node, within the deadline.
    std::function<NodeResult(const std::string& node, Instant deadline)> measure;
    // On a worker, before it takes a node: the test is still the owner's current one. When it is
    // not, or the deadline has passed, no node of the test is taken any more.
    std::function<bool()> current;
    // The results since the last call, in the order they came; false: the test is over for the
    // owner, nothing more of it is handed on.
    std::function<bool(std::vector<NodeResult>& results)> record;
    // Shows the rows (paced while results come).
    std::function<void()> show;
    // The deadline passed before every node had its result; the test is over.
    std::function<void()> expired;
    // Every node has its result, or none will come any more (no node is taken and none is being
    // measured); the test is over.
    std::function<void()> finished;
  };

  // The threads run in `group`, in a scope of the run's own.
  LatencyRun(platform::Clock& clock, platform::ThreadGroup& group, std::size_t workers = kWorkers);
  ~LatencyRun();  // stop
  LatencyRun(const LatencyRun&) = delete;
  LatencyRun& operator=(const LatencyRun&) = delete;

  // Starts `test`, replacing the one under way. False when the threads cannot be started (or are
  // stopping): nothing of the test runs.
  bool start(Test test);
  // Ends the threads (a measurement under way first comes back) and starts none any more; what was
  // under way is dropped. For an owner whose callbacks use its members, before they go.
  void stop();

  // The threads started so far: none before the first test, the workers, the conductor and the
  // deadline's keeper after it.
  std::size_t threads() const;
  // Tests begun so far (a figure for tests).
  std::uint64_t tests() const;

 private:
  struct Run;
  bool start_threads();  // mu_ held
  void conduct(std::stop_token stop);
  void work(std::stop_token stop);
  void keep_deadline(std::stop_token stop);
  void drop_run();  // mu_ held

  platform::Clock& clock_;
  const std::size_t workers_;
  mutable std::mutex mu_;
  std::condition_variable_any conductor_cv_;
  std::condition_variable_any workers_cv_;
  std::condition_variable_any keeper_cv_;
  std::optional<Test> starting_;
  std::shared_ptr<Run> run_;
  std::size_t threads_ = 0;
  std::optional<bool> ready_;  // whether the threads started (tried once)
  bool stopping_ = false;
  std::uint64_t tests_ = 0;
  platform::ThreadScope scope_;  // last: its threads use everything above
};

}  // namespace velmoran::app::tray
