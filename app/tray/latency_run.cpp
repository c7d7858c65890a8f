#include "app/tray/latency_run.h"

#include <algorithm>
#include <utility>

namespace velmoran::app::tray {

using namespace std::chrono_literals;

namespace {

// While rows wait to be shown, the conductor looks again this often; and the pacing of the rows.
constexpr auto kShowInterval = 100ms;
constexpr int kShowCostShare = 10;

}  // namespace

bool RowPacer::due(Duration now, bool quiet) const {
  if (!waiting_) return false;
  if (!last_ || quiet) return true;
  return now - *last_ >= std::max<Duration>(interval_, cost_share_ * cost_);
}

void RowPacer::shown(Duration started, Duration ended) {
  waiting_ = false;
  last_ = started;
  cost_ = ended > started ? ended - started : Duration{0};
}

// One test under way: its nodes still to take, its results not yet handed on.
struct LatencyRun::Run {
  explicit Run(Test t) : test(std::move(t)) {}
  Test test;
  std::deque<std::string> queue;
  std::size_t expected = 0;   // nodes of the plan
  std::size_t received = 0;   // results handed on
  std::size_t measuring = 0;  // nodes a worker is measuring
  bool closed = false;        // no node is taken any more
  Instant deadline{0};
  bool watched = false;          // the keeper sleeps towards its deadline
  bool deadline_passed = false;  // the keeper woke at it
  std::stop_source sleep;        // ends the keeper's sleep once the run is over
  std::vector<NodeResult> results;
};

LatencyRun::LatencyRun(platform::Clock& clock, platform::ThreadGroup& group, std::size_t workers)
    : clock_(clock), workers_(std::max<std::size_t>(workers, 1)), scope_(group) {}

LatencyRun::~LatencyRun() { stop(); }

void LatencyRun::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    starting_.reset();
    drop_run();
  }
  scope_.stop_and_wait();
}

std::size_t LatencyRun::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::uint64_t LatencyRun::tests() const {
  std::lock_guard lock(mu_);
  return tests_;
}

void LatencyRun::drop_run() {
  if (!run_) return;
  run_->closed = true;
  run_->queue.clear();
  run_->sleep.request_stop();
  run_.reset();
  keeper_cv_.notify_all();
}

bool LatencyRun::start_threads() {
  if (ready_) return *ready_;
  auto spawn = [this](void (LatencyRun::*body)(std::stop_token)) {
    try {
      if (!scope_.spawn([this, body](std::stop_token stop) { (this->*body)(stop); })) return false;
    } catch (...) {
      return false;
    }
    ++threads_;
    return true;
  };
  // Without its conductor and keeper a test could never end: those first. Fewer workers than
  // asked for still test every node.
  ready_ = spawn(&LatencyRun::conduct) && spawn(&LatencyRun::keep_deadline) && spawn(&LatencyRun::work);
  for (std::size_t i = 1; *ready_ && i < workers_; ++i)
    if (!spawn(&LatencyRun::work)) break;
  return *ready_;
}

bool LatencyRun::start(Test test) {
  std::lock_guard lock(mu_);
  if (stopping_ || !start_threads()) return false;
  drop_run();
  starting_ = std::move(test);
  conductor_cv_.notify_all();
  return true;
}

void LatencyRun::conduct(std::stop_token stop) {
  RowPacer pacer(kShowInterval, kShowCostShare);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto ready = [&] {
      return starting_ ||
             (run_ && (!run_->results.empty() || run_->deadline_passed || (run_->closed && run_->measuring == 0)));
    };
    bool quiet = false;
    if (run_ && pacer.waiting())
      quiet = !conductor_cv_.wait_for(lock, stop, pacer.interval(), ready);
    else
      conductor_cv_.wait(lock, stop, ready);
    if (stop.stop_requested()) return;

    if (starting_) {
      auto run = std::make_shared<Run>(std::move(*starting_));
      starting_.reset();
      ++tests_;
      lock.unlock();
      std::optional<Plan> plan = run->test.begin();
      lock.lock();
      // A newer test came while this one began, or the run stops: this one is dropped.
      if (!plan || starting_ || stopping_) continue;
      run->expected = plan->nodes.size();
      run->queue.assign(std::make_move_iterator(plan->nodes.begin()), std::make_move_iterator(plan->nodes.end()));
      run->deadline = plan->deadline;
      run_ = run;
      pacer = RowPacer(kShowInterval, kShowCostShare);
      workers_cv_.notify_all();
      keeper_cv_.notify_all();
      continue;
    }
    if (!run_) continue;
    const std::shared_ptr<Run> run = run_;
    std::vector<NodeResult> batch;
    batch.swap(run->results);
    if (run->deadline_passed) {
      drop_run();
      lock.unlock();
      run->test.expired();
      lock.lock();
      continue;
    }
    if (!batch.empty()) {
      run->received += batch.size();
      lock.unlock();
      const bool go_on = run->test.record(batch);
      lock.lock();
      if (!go_on) {
        if (run_ == run) drop_run();
        continue;
      }
      pacer.changed();
    }
    if (run_ != run) continue;  // replaced while it recorded
    const bool over = run->received >= run->expected || (run->closed && run->measuring == 0 && run->results.empty());
    if (over) {
      drop_run();
      lock.unlock();
      run->test.finished();
      lock.lock();
      continue;
    }
    const Instant now = clock_.monotonic();
    if (pacer.due(now, quiet)) {
      lock.unlock();
      run->test.show();
      const Instant after = clock_.monotonic();
      lock.lock();
      pacer.shown(now, after);
    }
  }
}

void LatencyRun::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    workers_cv_.wait(lock, stop, [&] { return run_ && !run_->closed && !run_->queue.empty(); });
    if (stop.stop_requested()) return;
    const std::shared_ptr<Run> run = run_;
    lock.unlock();
    const bool go_on = run->test.current() && clock_.monotonic() < run->deadline;
    lock.lock();
    if (run_ != run || run->closed) continue;
    if (!go_on) {
      // Neither this worker nor any other takes a node of this test any more.
      run->closed = true;
      run->queue.clear();
      conductor_cv_.notify_all();
      continue;
    }
    if (run->queue.empty()) continue;
    std::string node = std::move(run->queue.front());
    run->queue.pop_front();
    ++run->measuring;
    lock.unlock();
    NodeResult result = run->test.measure(node, run->deadline);
    lock.lock();
    --run->measuring;
    if (run_ == run) run->results.push_back(std::move(result));  // a dropped test's result is not
    conductor_cv_.notify_all();
  }
}

void LatencyRun::keep_deadline(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    keeper_cv_.wait(lock, stop, [&] { return run_ && !run_->watched; });
    if (stop.stop_requested()) return;
    const std::shared_ptr<Run> run = run_;
    run->watched = true;
    std::stop_source& sleep = run->sleep;
    lock.unlock();
    {
      // The run's end, or the threads' stop, ends the sleep.
      std::stop_callback stopping(stop, [&sleep] { sleep.request_stop(); });
      const Instant now = clock_.monotonic();
      if (run->deadline > now) clock_.sleep_for(run->deadline - now, sleep.get_token());
    }
    lock.lock();
    if (run_ == run && !run->sleep.stop_requested()) {
      run->deadline_passed = true;
      conductor_cv_.notify_all();
    }
  }
}

}  // namespace velmoran::app::tray
