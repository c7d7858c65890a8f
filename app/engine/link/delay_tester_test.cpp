// test-label: controller
// The delay tester against the stand-in engine in both roles: what a node's measurement gives, and
// the two checks that stop a test before it asks the controller.
#include <gtest/gtest.h>

#include "app/engine/bridge/test_support.h"
#include "app/engine/link/delay_tester.h"
#include "app/language/message_language.h"

namespace velmoran::app::link {
namespace {

using namespace std::chrono_literals;
using bridge::DelayClass;
using bridge::test::Role;
using bridge::test::StandinEngine;

class DelayTesterOnEngine : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override {
    set_message_language("en");
    // The fault is set before the engine starts and names the one node whose delay request has to
    // fail.
    engine.fault("delay_fail=" + failing());
    ASSERT_TRUE(engine.start());
  }
  bool singbox() const { return GetParam() == Role::singbox; }
  std::string node() const { return singbox() ? "hk 01" : "Proxy A"; }
  std::string failing() const { return singbox() ? "jp-01" : "é/b"; }

  // The deadline is a point on the manual clock's monotonic time, not a span counted from this
  // call.
  DelayTester tester(platform::Clock::Duration deadline) {
    return DelayTester(
        clock,
        [this](std::string_view name, std::string_view url, std::chrono::milliseconds limit) {
          // Counts at the moment of asking, so a test can prove that a refused one never got as
          // far as the controller.
          ++requests;
          return bridge::node_delay_request(engine.endpoint(), name, url, limit);
        },
        [this] { return current; }, deadline);
  }

  StandinEngine engine{GetParam()};
  // The fixed wall time lets the sample's tested_at_ms be compared exactly.
  platform::ManualClock clock{false, std::chrono::system_clock::time_point{1700000000000ms}};
  bool current = true;
  int requests = 0;
};

TEST_P(DelayTesterOnEngine, AnswersWithTheControllersClassOrItsSample) {
  const ProbeUrls urls = probe_urls_for(singbox());
  const DelayTester t = tester(14s);

  const NodeDelayResult ok = t.test(node(), urls);
  ASSERT_EQ(ok.cls, DelayClass::ok) << ok.detail;
  ASSERT_TRUE(ok.sample());
  EXPECT_GT(ok.sample()->delay_ms, 0u);
  // One unreviewed request against the first URL: reviewed is false and the sample count is 1.
  EXPECT_EQ(*ok.sample(), (DelaySample{*ok.delay_ms, false, urls.first, 1700000000000, 1}));
  EXPECT_EQ(requests, 1);

  // Neither class is a timeout, so neither leads to a review in the mihomo role.
  const std::pair<std::string, DelayClass> failures[] = {{failing(), DelayClass::failed},         // 503
                                                         {"no such node", DelayClass::skipped}};  // 404
  for (const auto& [name, cls] : failures) {
    const NodeDelayResult r = t.test(name, urls);
    EXPECT_EQ(r.cls, cls) << name << ": " << r.detail;
    EXPECT_FALSE(r.sample()) << name;
    EXPECT_FALSE(r.detail.empty()) << name;
  }
}

// Covers both refusals that come before a request: first a test no longer current, then one whose
// time is up.
TEST_P(DelayTesterOnEngine, AStaleOrSpentTestAsksNothing) {
  const ProbeUrls urls = probe_urls_for(singbox());
  const DelayTester t = tester(14s);
  current = false;
  const NodeDelayResult stale = t.test(node(), urls);
  EXPECT_EQ(stale.cls, DelayClass::cancelled);
  EXPECT_EQ(stale.detail, "Delay test canceled or configuration changed");
  current = true;
  // Lands exactly on the 14 s deadline, which already counts as spent. `current` is true again by
  // then, since otherwise the cancelled class would win.
  clock.advance(14s);
  const NodeDelayResult spent = t.test(node(), urls);
  EXPECT_EQ(spent.cls, DelayClass::skipped);
  EXPECT_EQ(spent.detail, "Batch time budget exhausted");
  EXPECT_EQ(requests, 0);
}

// The mihomo role has a review URL and the sing-box role has none, so both shapes of ProbeUrls are
// run.
INSTANTIATE_TEST_SUITE_P(Roles, DelayTesterOnEngine, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(bridge::test::role_name(info.param)); });

}  // namespace
}  // namespace velmoran::app::link
