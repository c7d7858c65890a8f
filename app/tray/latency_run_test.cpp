// test-label: tray
// The latency test's run: every node once on a fixed few workers, a new test replacing the one
// under way, the deadline, a test that stops being current or that its owner ends, the threads
// that stay the same however many tests run, and the pacing of the rows.
#include "app/tray/latency_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::tray {
namespace {

using namespace std::chrono_literals;

// What the callbacks of the tests saw; nodes in `held` wait in `measure` until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> measured;
  std::vector<std::string> recorded;
  int finished = 0;
  int expired = 0;
  int shown = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  std::set<std::string> held;
  std::atomic<bool> current{true};
  bool record_answer = true;

  LatencyRun::Test test(std::vector<std::string> nodes, LatencyRun::Instant deadline) {
    LatencyRun::Test t;
    t.begin = [nodes, deadline] { return std::optional<LatencyRun::Plan>(LatencyRun::Plan{nodes, deadline}); };
    t.measure = [this](const std::string& node, LatencyRun::Instant) {
      std::unique_lock lock(mu);
      ++measured[node];
      most_in_flight = std::max(most_in_flight, ++in_flight);
      cv.notify_all();
      cv.wait(lock, [&] { return !held.contains(node); });
      --in_flight;
      cv.notify_all();
      return NodeResult{node, {50, ""}, std::nullopt};
    };
    t.current = [this] { return current.load(); };
    t.record = [this](std::vector<NodeResult>& results) {
      std::lock_guard lock(mu);
      for (auto& r : results) recorded.push_back(r.node);
      cv.notify_all();
      return record_answer;
    };
    t.show = [this] {
      std::lock_guard lock(mu);
      ++shown;
    };
    t.expired = [this] {
      std::lock_guard lock(mu);
      ++expired;
      cv.notify_all();
    };
    t.finished = [this] {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    };
    return t;
  }
  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, done);
  }
  void release(const std::string& node) {
    std::lock_guard lock(mu);
    held.erase(node);
    cv.notify_all();
  }
};

std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

struct RunHarness {
  explicit RunHarness(std::size_t workers) : clock(false), run(clock, group, workers) {}
  ~RunHarness() {
    {
      std::lock_guard lock(rec.mu);
      rec.held.clear();
      rec.cv.notify_all();
    }
    run.stop();
    group.stop_and_join();
  }
  LatencyRun::Instant far() { return clock.monotonic() + 1h; }
  platform::ManualClock clock;
  platform::ThreadGroup group;
  Recorder rec;
  LatencyRun run;
};

TEST(LatencyRun, EveryNodeOnceOnAtMostTheWorkers) {
  RunHarness h(4);
  EXPECT_EQ(h.run.threads(), 0u) << "threads before the first test";
  const auto nodes = names("n", 200);
  ASSERT_TRUE(h.run.start(h.rec.test(nodes, h.far())));
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.finished == 1; }));
  std::lock_guard lock(h.rec.mu);
  EXPECT_EQ(h.rec.measured.size(), nodes.size());
  EXPECT_TRUE(std::all_of(h.rec.measured.begin(), h.rec.measured.end(), [](const auto& m) { return m.second == 1; }));
  EXPECT_EQ(std::set<std::string>(h.rec.recorded.begin(), h.rec.recorded.end()),
            std::set<std::string>(nodes.begin(), nodes.end()));
  EXPECT_EQ(h.rec.recorded.size(), nodes.size());
  EXPECT_LE(h.rec.most_in_flight, 4);
  EXPECT_EQ(h.rec.expired, 0);
  EXPECT_EQ(h.run.threads(), 6u);  // four workers, the conductor, the deadline's keeper
}

// Tests started one after the other, as an update of a large profile starts one each time, run on
// the same threads.
TEST(LatencyRun, ManyTestsRunOnTheSameThreads) {
  RunHarness h(LatencyRun::kWorkers);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.run.start(h.rec.test(names("t" + std::to_string(i) + "-", 50), h.far())));
  const auto last = names("t39-", 50);
  ASSERT_TRUE(h.rec.wait([&] {
    return h.rec.in_flight == 0 && std::all_of(last.begin(), last.end(), [&](const std::string& n) {
             return std::find(h.rec.recorded.begin(), h.rec.recorded.end(), n) != h.rec.recorded.end();
           });
  }));
  EXPECT_EQ(h.run.threads(), LatencyRun::kWorkers + 2);
  EXPECT_EQ(h.group.running(), LatencyRun::kWorkers + 2);
  EXPECT_LE(h.rec.most_in_flight, static_cast<int>(LatencyRun::kWorkers));
}

// The test under way is dropped by the next: its nodes not taken are never measured, and what it
// was measuring when the next came is not recorded.
TEST(LatencyRun, ANewTestReplacesTheOneUnderWay) {
  RunHarness h(2);
  h.rec.held = {"a0", "a1"};
  ASSERT_TRUE(h.run.start(h.rec.test(names("a", 30), h.far())));
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.in_flight == 2; }));
  ASSERT_TRUE(h.run.start(h.rec.test({"b0", "b1", "b2"}, h.far())));
  h.rec.release("a0");
  h.rec.release("a1");
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.finished == 1; }));
  std::lock_guard lock(h.rec.mu);
  EXPECT_EQ(h.rec.recorded.size(), 3u);
  for (const auto& n : h.rec.recorded) EXPECT_EQ(n[0], 'b') << n;
  for (int i = 2; i < 30; ++i) EXPECT_FALSE(h.rec.measured.contains("a" + std::to_string(i)));
}

// The deadline ends the test while a node is still being measured: it expires once, and the late
// result is not recorded; what came in time was.
TEST(LatencyRun, TheDeadlineEndsTheTestAndALateResultIsDropped) {
  RunHarness h(2);
  h.rec.held = {"slow"};
  ASSERT_TRUE(h.run.start(h.rec.test({"slow", "quick"}, h.clock.monotonic() + 34s)));
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.recorded.size() == 1; }));
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));
  h.clock.advance(33s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.rec.expired, 0) << "expired before its deadline";
  h.clock.advance(1s);
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.expired == 1; }));
  h.rec.release("slow");
  ASSERT_TRUE(h.rec.wait([&] { return h.rec.in_flight == 0; }));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(h.rec.mu);
  EXPECT_EQ(h.rec.recorded, std::vector<std::string>{"quick"});
  EXPECT_EQ(h.rec.finished, 0);
  EXPECT_EQ(h.rec.expired, 1);
}

// A test that ended early takes no more nodes: one that stopped being current finishes once what
// was being measured is in; one whose owner ended it while recording hears nothing more.
TEST(LatencyRun, ATestThatEndedTakesNoMoreNodes) {
  {
    SCOPED_TRACE("no longer current");
    RunHarness h(1);
    h.rec.held = {"n2"};
    ASSERT_TRUE(h.run.start(h.rec.test(names("n", 100), h.far())));
    ASSERT_TRUE(h.rec.wait([&] { return h.rec.measured.contains("n2"); }));
    h.rec.current = false;
    h.rec.release("n2");
    ASSERT_TRUE(h.rec.wait([&] { return h.rec.finished == 1; }));
    std::lock_guard lock(h.rec.mu);
    EXPECT_EQ(h.rec.measured.size(), 3u);
    EXPECT_EQ(h.rec.recorded.size(), 3u);
  }
  {
    SCOPED_TRACE("ended by its owner");
    RunHarness h(2);
    h.rec.record_answer = false;
    h.rec.held = {"n2", "n3"};  // what the workers take while the first results are recorded
    ASSERT_TRUE(h.run.start(h.rec.test(names("n", 100), h.far())));
    ASSERT_TRUE(h.rec.wait([&] { return !h.rec.recorded.empty(); }));
    const auto recorded = h.rec.recorded;
    h.rec.release("n2");
    h.rec.release("n3");
    ASSERT_TRUE(h.rec.wait([&] { return h.rec.in_flight == 0; }));
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(h.rec.mu);
    EXPECT_LE(h.rec.measured.size(), 4u);
    EXPECT_EQ(h.rec.recorded, recorded) << "results recorded after the owner ended the test";
    EXPECT_EQ(h.rec.finished, 0);
    EXPECT_EQ(h.rec.expired, 0);
  }
}

// The rows go out at once for the first results, then at most once per spacing (the interval, or
// ten times what the last showing took), and whatever the spacing once results stop coming.
TEST(RowPacer, ShowsAtOnceThenAtMostOncePerSpacing) {
  using D = RowPacer::Duration;
  const D ms = 1ms;
  struct Step {
    D now;
    bool quiet;
    bool due;
    D took = D{0};  // when it is shown
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the first at once, then one interval",
       {{0 * ms, false, true}, {50 * ms, false, false}, {100 * ms, false, true}}},
      {"a slow showing widens the spacing",
       {{0 * ms, false, true, 30 * ms}, {200 * ms, false, false}, {299 * ms, false, false}, {300 * ms, false, true}}},
      {"quiet rows go out early", {{0 * ms, false, true}, {10 * ms, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowPacer pacer(100ms, 10);
    EXPECT_FALSE(pacer.due(0ms, true)) << "nothing waits";
    for (const auto& s : c.steps) {
      pacer.changed();
      EXPECT_EQ(pacer.due(s.now, s.quiet), s.due) << s.now.count();
      if (s.due) pacer.shown(s.now, s.now + s.took);
    }
  }
}

}  // namespace
}  // namespace velmoran::app::tray
