// test-label: shell
#include "app/platform/tasks/task_pool.h"

#include "app/platform/tasks/run_and_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using velmoran::platform::TaskPool;

namespace {

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void arrive_and_wait() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Waits until `n` tasks have arrived; false when they do not (a pool that starts too few workers).
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(TaskPool, StartsWorkersOnlyAsTasksNeedThemUpToItsSize) {
  TaskPool pool(4);
  EXPECT_EQ(pool.threads(), 0u);  // nothing before the first task

  // Tasks that wait for each other all run at once, up to the pool's size: each finds a worker.
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.post([&] { gate.arrive_and_wait(); });
  // Beyond the size, a task waits for a worker to come free.
  std::atomic<bool> fifth{false};
  pool.post([&] { fifth = true; });
  EXPECT_TRUE(gate.wait_for_arrivals(4)) << "only " << gate.arrived << " ran at once";
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_FALSE(fifth.load());
  gate.release();

  // The pool never grows past its size, however many tasks come at once.
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 100; ++i)
    pool.post([&] {
      if (++ran == 100) all.set_value();
    });
  all.get_future().wait();
  EXPECT_EQ(pool.threads(), 4u);
}

TEST(TaskPool, RunsTasksInQueueOrderAndFinishesTheQueueWhenItEnds) {
  std::vector<int> order;
  {
    TaskPool pool(1);
    Gate gate;
    pool.post([&] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    for (int i = 0; i < 50; ++i) pool.post([&order, i] { order.push_back(i); });
    gate.release();
  }  // the queued tasks still run before the pool's worker is joined
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunAndWait, AnswersOnAWorkerAndCarriesItsExceptionToTheWaiter) {
  TaskPool pool(2);
  const auto caller = std::this_thread::get_id();
  EXPECT_NE(velmoran::platform::run_and_wait([] { return std::this_thread::get_id(); }, pool), caller);
  int ran = 0;
  velmoran::platform::run_and_wait([&ran] { ++ran; }, pool);
  EXPECT_EQ(ran, 1);
  // A throwing task must not end its worker (that would end the process): the waiter gets the
  // exception, and the pool still serves.
  EXPECT_THROW(velmoran::platform::run_and_wait([]() -> int { throw std::out_of_range("gone"); }, pool),
               std::out_of_range);
  EXPECT_EQ(velmoran::platform::run_and_wait([] { return 7; }, pool), 7);

  using Answer = std::expected<int, std::string>;
  EXPECT_EQ(velmoran::platform::run_and_wait_expected([]() -> Answer { throw std::runtime_error("disk full"); }, pool),
            Answer(std::unexpected(std::string("disk full"))));
  EXPECT_EQ(velmoran::platform::run_and_wait_expected([]() -> Answer { return 3; }, pool), Answer(3));
}

// Work asked for from a worker of the same pool runs in place: waiting for a second worker would
// hold two for one piece of work (and a full pool would wait for itself for ever). From a worker of
// another pool it still goes to a worker of the one named.
TEST(RunAndWait, FromAWorkerOfThePoolItselfRunsInPlace) {
  TaskPool pool(2), other(1);
  std::promise<std::pair<std::thread::id, std::thread::id>> same;
  pool.post([&] {
    const auto self = std::this_thread::get_id();
    same.set_value({self, velmoran::platform::run_and_wait([] { return std::this_thread::get_id(); }, pool)});
  });
  const auto [worker, ran_on] = same.get_future().get();
  EXPECT_EQ(ran_on, worker);
  EXPECT_EQ(TaskPool::current(), nullptr);

  std::promise<std::pair<std::thread::id, std::thread::id>> across;
  other.post([&] {
    const auto self = std::this_thread::get_id();
    across.set_value({self, velmoran::platform::run_and_wait([] { return std::this_thread::get_id(); }, pool)});
  });
  const auto [other_worker, ran_across] = across.get_future().get();
  EXPECT_NE(ran_across, other_worker);
}
