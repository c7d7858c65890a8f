// test-label: shell
#include "app/platform/tasks/settled_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using velmoran::platform::ManualClock;
using velmoran::platform::SettledJob;
using velmoran::platform::ThreadGroup;

// A burst of requests is served by one run, `settle` after the first of them; a request after that
// run arms the next; the end of the owner drops a run still waiting.
TEST(SettledJob, ABurstOfRequestsIsServedByOneRunAfterItSettles) {
  ManualClock clock(false);
  ThreadGroup group;
  std::atomic<int> ran{0};
  {
    SettledJob job(clock, group, 2s, [&] { ++ran; });
    for (int i = 0; i < 50; ++i) job.request();
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    EXPECT_EQ(clock.sleeping(), 1) << "one run for the burst";
    clock.advance(1s);
    job.request();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0) << "ran before the burst settled";
    clock.advance(1s);
    for (int i = 0; i < 2000 && job.runs() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(job.runs(), 1u);
    EXPECT_EQ(ran.load(), 1);

    job.request();  // the next run, which the owner's end drops
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  }
  EXPECT_EQ(ran.load(), 1);
  group.stop_and_join();
}
