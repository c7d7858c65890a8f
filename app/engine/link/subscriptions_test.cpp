// test-label: controller
// The UI's live-stream subscriptions on the injected clock, against a controller that does not
// answer (the readers only need to be registered and told to stop): subscribe and unsubscribe,
// streams started and stopped with their subscribers, the process sub-topic, and a window's page
// that reloads or goes taking its subscribers along.
#include "app/engine/link/test_support.h"
#include "app/language/message_language.h"

namespace velmoran::app::link {
namespace {

using namespace test;

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override { engine_runs(); }
  void engine_runs() { h.run_with_unreachable_controller(); }
  std::set<std::string> members(const std::string& topic) {
    std::lock_guard lock(h.streams().hub.mu);
    const auto it = h.streams().hub.topics.find(topic);
    return it == h.streams().hub.topics.end() ? std::set<std::string>{} : it->second;
  }
  bool has(const std::string& topic) { return bridge::stream_hub_has(h.streams().hub, topic); }
  bool running(std::string_view stream) {
    const auto handle = h.handle(stream);
    return handle != nullptr && handle->running();
  }

  platform::ManualClock clock{false};
  LinkHarness h{clock};
};

TEST_F(Subscriptions, WithoutAnEngineTheSubscriberStaysListedAndTheReplyNamesIt) {
  engine::test::stage_status(*h.app.manager, {State::Stopped, ""});
  engine::test::stage_controller(*h.app.manager, std::nullopt, std::nullopt);
  for (const auto& [tag, text] : {std::pair{"en", "Core is not running"}, std::pair{"zh-CN", "内核未运行"}}) {
    set_message_language(tag);
    const auto r = h.link.streams().subscribe_traffic("home:1", "main");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(localized(r.error()), text);
  }
  set_message_language("en");
  EXPECT_EQ(members("traffic"), std::set<std::string>{"home:1"});
  EXPECT_EQ(h.handle("traffic"), nullptr);
  h.link.streams().unsubscribe("traffic", "home:1");
  EXPECT_FALSE(has("traffic"));
}

TEST_F(Subscriptions, AStreamRunsWhileItHasSubscribers) {
  ASSERT_TRUE(h.link.streams().subscribe_traffic("A", "main"));
  const auto first = h.handle("traffic");
  ASSERT_TRUE(h.link.streams().subscribe_traffic("A", "main"));  // the same id again: one member, a fresh reader
  EXPECT_EQ(members("traffic"), std::set<std::string>{"A"});
  EXPECT_FALSE(first->running());
  EXPECT_TRUE(running("traffic"));

  ASSERT_TRUE(h.link.streams().subscribe_traffic("B", "main"));
  h.link.streams().unsubscribe("traffic", "never-subscribed");
  EXPECT_TRUE(running("traffic"));
  h.link.streams().unsubscribe("traffic", "A");  // B still wants it
  EXPECT_TRUE(running("traffic"));
  EXPECT_EQ(members("traffic"), std::set<std::string>{"B"});
  h.link.streams().unsubscribe("traffic", "B");
  EXPECT_FALSE(running("traffic"));
  EXPECT_FALSE(has("traffic"));
  h.link.streams().unsubscribe("traffic", "B");  // an absent topic changes nothing
  EXPECT_FALSE(has("traffic"));
}

TEST_F(Subscriptions, TheProcessTopicGoesWithTheLastConnectionSubscriber) {
  ASSERT_TRUE(h.link.streams().subscribe_connections("connections:A", true, "main"));
  ASSERT_TRUE(h.link.streams().subscribe_connections("home:B", false, "main"));
  EXPECT_EQ(members("connection-processes"), std::set<std::string>{"connections:A"});
  h.link.streams().unsubscribe("connections", "connections:A");
  EXPECT_EQ(members("connection-processes"), std::set<std::string>{"connections:A"});
  EXPECT_TRUE(running("connections"));
  h.link.streams().unsubscribe("connections", "home:B");
  EXPECT_FALSE(has("connections"));
  EXPECT_FALSE(has("connection-processes"));
  EXPECT_FALSE(running("connections"));

  // Without processes asked for, there is no process topic at all.
  ASSERT_TRUE(h.link.streams().subscribe_connections("home:C", false, "main"));
  EXPECT_FALSE(has("connection-processes"));
}

TEST_F(Subscriptions, AReloadedPageTakesItsSubscribersAlong) {
  ASSERT_TRUE(h.link.streams().subscribe_traffic("home:old", "main"));
  ASSERT_TRUE(h.link.streams().subscribe_connections("home:old", false, "main"));
  ASSERT_TRUE(h.link.streams().subscribe_connections("connections:old", true, "main"));
  ASSERT_TRUE(h.link.streams().subscribe_traffic("home:other", "other"));
  const auto connections = h.handle("connections");

  h.link.streams().drop_window_subscribers("main");
  EXPECT_EQ(members("traffic"), std::set<std::string>{"home:other"});
  EXPECT_TRUE(running("traffic"));  // the other window still wants it
  EXPECT_FALSE(has("connections"));
  EXPECT_FALSE(has("connection-processes"));
  EXPECT_FALSE(connections->running());
  EXPECT_TRUE(h.streams().hub.owners.size() == 1 && h.streams().hub.owners.contains("home:other"));

  h.link.streams().drop_window_subscribers("main");  // nothing left of it: nothing changes
  EXPECT_TRUE(running("traffic"));
  h.link.streams().drop_window_subscribers("other");
  EXPECT_FALSE(has("traffic"));
  EXPECT_FALSE(running("traffic"));
}

TEST_F(Subscriptions, TheLookupsStopWhenOnlyTheReloadedPageWantedProcesses) {
  ASSERT_TRUE(h.link.streams().subscribe_connections("home:1", false, "other"));
  ASSERT_TRUE(h.link.streams().subscribe_connections("connections:1", true, "main"));
  const auto resolving = h.handle("connections");
  h.link.streams().drop_window_subscribers("main");
  EXPECT_EQ(members("connections"), std::set<std::string>{"home:1"});
  EXPECT_FALSE(has("connection-processes"));
  // A fresh reader without the lookups replaced the resolving one.
  EXPECT_FALSE(resolving->running());
  EXPECT_TRUE(running("connections"));
}

}  // namespace
}  // namespace velmoran::app::link
