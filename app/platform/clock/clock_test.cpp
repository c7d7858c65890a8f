// test-label: shell
#include "app/platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using velmoran::platform::ManualClock;

// An automatic sleep returns at once after moving both clocks by its full length: 6 h and 60 s
// make 21660 s, so the wall clock goes from 1000 s to 22660 s.
TEST(ManualClock, AutoAdvanceSleepMovesMonotonicAndWallTogether) {
  ManualClock clock(true, std::chrono::system_clock::time_point(1000s));
  clock.sleep_for(6h);
  clock.sleep_for(60s);
  EXPECT_EQ(clock.monotonic(), std::chrono::nanoseconds(6h + 60s));
  EXPECT_EQ(clock.wall(), std::chrono::system_clock::time_point(1000s + 6h + 60s));
  EXPECT_EQ(clock.sleeps(), 2u);
}

TEST(ManualClock, BlockingSleepWakesOnlyOnceAdvancedPastItsEnd) {
  ManualClock clock(false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  // The sleeper has to be waiting before the clock moves: an advance made earlier would not count
  // towards its 10 s, and the join below would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(9s);
  // A real pause gives the thread time to wake too early, with 9 of its 10 s gone.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(Clocks, ASleepEndsWhenItsStopIsRequested) {
  ManualClock manual(false);
  std::stop_source manual_stop, system_stop;
  std::thread blocked([&] { manual.sleep_for(1h, manual_stop.get_token()); });
  std::thread real([&] { velmoran::platform::system_clock().sleep_for(1h, system_stop.get_token()); });
  // This covers the manual sleeper only; the real one may meet its stop before or during its sleep
  // and has to return either way.
  ASSERT_TRUE(manual.wait_for_sleepers(1, 5s));
  manual_stop.request_stop();
  system_stop.request_stop();
  blocked.join();
  real.join();
  EXPECT_EQ(manual.monotonic(), std::chrono::nanoseconds(0));
  // A sleep asked for after the stop does not start.
  ManualClock automatic(true);
  automatic.sleep_for(1h, manual_stop.get_token());
  EXPECT_EQ(automatic.monotonic(), std::chrono::nanoseconds(0));
  EXPECT_EQ(automatic.sleeps(), 0u);
}
