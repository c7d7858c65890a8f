// test-label: shell
#include <gtest/gtest.h>

#include "app/network/wake_observer.h"

#include <future>
#include <thread>
#include <vector>

namespace velmoran::app::network {
namespace {

TEST(WakeObserver, WakesCollapseIntoOneEventWhileTheCounterCountsEach) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  observe_wake(channel);
  const auto before = channel->change_count();
  trigger_wake();
  trigger_wake();
  EXPECT_FALSE(channel->signal());  // a network change while a wake is queued
  EXPECT_EQ(channel->change_count() - before, 3u);
  EXPECT_TRUE(channel->receive(std::chrono::milliseconds(0)));
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
  channel->close();
  trigger_wake();
  EXPECT_EQ(channel->change_count() - before, 4u);
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
}

TEST(WakeObserver, TheGuardsWaitEndsWithAnEventOrItsStopAndNothingElse) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  std::stop_source stop;
  std::promise<std::vector<bool>> answers;
  auto got = answers.get_future();
  std::thread guard([&] {
    std::vector<bool> seen;
    seen.push_back(channel->receive(stop.get_token()));  // the event below
    seen.push_back(channel->receive(stop.get_token()));  // ended by the stop
    answers.set_value(seen);
  });
  EXPECT_TRUE(channel->signal());
  // The second wait has no time-out: only the stop ends it.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop.request_stop();
  guard.join();
  EXPECT_EQ(got.get(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmoran::app::network
