// test-label: shell
#include <gtest/gtest.h>

#include "app/network/wake_observer.h"

namespace velmoran::app::network {
namespace {

TEST(WakeObserver, WakesCollapseIntoOneEventWhileTheCounterCountsEach) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  observe_wake(channel);
  const auto before = network_change_counter().load();
  trigger_wake();
  trigger_wake();
  EXPECT_FALSE(channel->signal());  // a network change while a wake is queued
  EXPECT_EQ(network_change_counter().load() - before, 3u);
  EXPECT_TRUE(channel->receive(std::chrono::milliseconds(0)));
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
  channel->close();
  trigger_wake();
  EXPECT_EQ(network_change_counter().load() - before, 4u);
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace velmoran::app::network
