// test-label: shell
#include "app/platform/tasks/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/platform/clock/clock.h"

using namespace std::chrono_literals;
using velmoran::platform::ThreadGroup;

// Three threads sleep for an hour on their tokens, so the test ends promptly only if the stop
// request wakes them. The fourth ignores its token and is simply joined.
TEST(ThreadGroup, StopWakesSleepersAndJoinsEveryThread) {
  ThreadGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
      velmoran::platform::system_clock().sleep_for(1h, stop);
      ++ended;
    }));
  }
  std::atomic<bool> quick_done{false};
  ASSERT_TRUE(group.spawn([&](std::stop_token) { quick_done = true; }));
  group.stop_and_join();
  // All four threads are joined by now, so these values are final and need no waiting.
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(quick_done.load());
  EXPECT_EQ(group.running(), 0u);
  // Once stopping, nothing new starts.
  bool ran = false;
  EXPECT_FALSE(group.spawn([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}
