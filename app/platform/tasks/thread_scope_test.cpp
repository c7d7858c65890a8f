// test-label: shell
#include "app/platform/tasks/thread_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/platform/clock/clock.h"

using namespace std::chrono_literals;
using velmoran::platform::system_clock;
using velmoran::platform::ThreadGroup;
using velmoran::platform::ThreadScope;

// The owner's stop wakes its sleepers; it returns only once every thread has ended and let go of
// what its body held, and starts nothing afterwards. The group's other threads are not stopped.
TEST(ThreadScope, StopWaitsForItsOwnThreadsAndWhatTheyHold) {
  ThreadGroup group;
  std::atomic<bool> other_stopped{false};
  ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
    system_clock().sleep_for(1h, stop);
    other_stopped = true;
  }));
  std::atomic<int> ended{0};
  auto held = std::make_shared<int>(0);
  std::atomic<bool> slow_may_end{false};
  {
    ThreadScope scope(group);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(scope.spawn([&, held](std::stop_token stop) {
        system_clock().sleep_for(1h, stop);
        ++ended;
      }));
    // One that ignores its token for a while: the wait lasts until it is done.
    ASSERT_TRUE(scope.spawn([&, held](std::stop_token) {
      while (!slow_may_end) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
    EXPECT_EQ(scope.running(), 4u);
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      slow_may_end = true;
    });
    scope.stop_and_wait();
    release.join();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "a body's captures outlived the wait";
    bool ran = false;
    EXPECT_FALSE(scope.spawn([&](std::stop_token) { ran = true; }));
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(other_stopped.load());
  group.stop_and_join();
  EXPECT_TRUE(other_stopped.load());
}

// The process's exit (the group stopping) reaches the scope's threads as well.
TEST(ThreadScope, TheGroupsStopReachesTheScopesThreads) {
  ThreadGroup group;
  ThreadScope scope(group);
  std::atomic<bool> woke{false};
  ASSERT_TRUE(scope.spawn([&](std::stop_token stop) {
    system_clock().sleep_for(1h, stop);
    woke = true;
  }));
  group.stop_and_join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_FALSE(scope.spawn([](std::stop_token) {}));
}
