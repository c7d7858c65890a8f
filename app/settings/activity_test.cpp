// test-label: settings
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/language/message_language.h"
#include "app/settings/activity.h"
#include "app/settings/test_support.h"
#include "core/fs/fault.h"

namespace velmoran::app::settings {
namespace {

using namespace test;

// Checks the activity report's day arithmetic, its loading rules and its passes. The pass tests
// use a loopback server, a temporary directory and a stub host; they hand each pass its time as a
// number instead of waiting, then compare what reached the server with what the file holds. Passes
// work on the state in memory, so a test that writes the file itself must load it again.
TEST(ActivityDay, BeginsAt1600Utc) {
  EXPECT_EQ(activity_day_index(0), 0u);
  EXPECT_EQ(activity_day_index(57'599), 0u);
  EXPECT_EQ(activity_day_index(57'600), 1u);
  // A wrapped sum would be 28,799 and give day 0; the saturated one stays at the maximum.
  EXPECT_EQ(activity_day_index(UINT64_MAX), UINT64_MAX / 86'400);
}

TEST(ActivityFile, LoadRule) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool enabled;
  };
  const std::string full =
      R"({"enabled":true,"day":5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"proxy_attempts":2,"next_proxy":3,"succeeded":false})";
  // Only the switch is compared, so a rejected text shows up as off. The array case holds enabled
  // = true and would come out as on if that form were accepted.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"a stored state", full, true},
      {"switched off",
       R"( {"enabled":false,"day":5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"succeeded":true} )", false},
      {"without the proxy fields",
       R"({"enabled":true,"day":5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"succeeded":true,"x":1})", true},
      {"empty object", "{}", false},
      {"not JSON", "hello", false},
      {"a key twice",
       R"({"enabled":true,"enabled":true,"day":5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"succeeded":false})",
       false},
      {"negative number",
       R"({"enabled":true,"day":-5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"succeeded":false})", false},
      {"fraction",
       R"({"enabled":true,"day":5.5,"daily_id":"ab","direct_attempts":1,"next_direct":9,"succeeded":false})", false},
      {"array form", R"([true,5,"ab",1,9,0,0,false])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) write_file(dir.path / "activity-reporting.json", *c.text);
    auto a = load_daily_state(dir.path);
    EXPECT_EQ(a->state.enabled, c.enabled);
  }
  TempDir dir;
  write_file(dir.path / "activity-reporting.json", full);
  auto a = load_daily_state(dir.path);
  // The text is compact with its keys in field order, so loading and writing it back must
  // reproduce it byte for byte.
  EXPECT_EQ(daily_state_json(a->state), full);
}

// Stub whose answers a test sets directly; by default the application is not exiting and offers no
// proxy route.
struct Host final : ActivityHost {
  bool exit = false;
  std::optional<std::uint16_t> route;
  bool preparing_to_exit() override { return exit; }
  std::optional<std::uint16_t> engine_route_port() override { return route; }
};

class ActivityPass : public ::testing::Test {
 protected:
  // The directory is still empty, so each test starts switched on with day 0 and no identifier,
  // and its first due pass opens a new day.
  void SetUp() override {
    state = load_daily_state(dir.path);
    config = ActivityConfig{server.url(""), "0.15.8", "linux"};
  }
  // Reads the file, not memory, and dereferences the result unchecked: call it only once a valid
  // state has been written.
  DailyState stored() { return *parse_daily_state(read_file(dir.path / "activity-reporting.json")); }
  std::vector<std::string> posts() { return server.requests(); }

  TempDir dir;
  LoopbackServer server;
  Host host;
  std::unique_ptr<ActivityState> state;
  ActivityConfig config;
  // 1,728,000,000 s lies eight hours into activity day 20000, which leaves 57,600 s before the
  // index changes.
  static constexpr std::uint64_t kNoon = 20'000 * 86'400ull;  // day 20000 (plus the offset)
};

TEST_F(ActivityPass, FirstPassPostsDirectlyAndOnly204Counts) {
  server.route("/api/v1/active", http("", "200 OK"));
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon));
  DailyState s = stored();
  EXPECT_EQ(s.day, activity_day_index(kNoon));
  EXPECT_EQ(s.direct_attempts, 1u);
  // The 200 answer leaves the day open, so the first wait of 60 s applies.
  EXPECT_EQ(s.next_direct, kNoon + 60);
  EXPECT_EQ(s.daily_id.size(), 32u);
  EXPECT_FALSE(s.succeeded);
  ASSERT_EQ(posts().size(), 1u);
  const std::string req = posts()[0];
  EXPECT_TRUE(req.starts_with("POST /api/v1/active HTTP/1.1\r\n"));
  EXPECT_NE(req.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(req.ends_with(
      fmt::format(R"({{"daily_id":"{}","day":{},"platform":"linux","version":"0.15.8"}})", s.daily_id, s.day)));
  // Not due yet: nothing happens.
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon + 59));
  EXPECT_EQ(posts().size(), 1u);
  server.route("/api/v1/active", http("", "204 No Content"));
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon + 60));
  EXPECT_TRUE(stored().succeeded);
  EXPECT_EQ(stored().direct_attempts, 2u);
  // The second wait, 120 s, counts from the second attempt and not from the first.
  EXPECT_EQ(stored().next_direct, kNoon + 60 + 120);
  // Accepted for the day: nothing more.
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon + 10'000));
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ActivityPass, SixAttemptsPerRouteAndTheProxyRouteAfterADirectOne) {
  std::uint64_t now = kNoon;
  // Steps of 2000 s exceed the longest wait of 1800 s, so no pass comes too early. Both loops
  // together span 38,000 s and stay within one day; here the last four passes find the direct
  // route used up.
  for (int i = 0; i < 10; ++i, now += 2000) ASSERT_TRUE(activity_pass(*state, host, config, now));
  EXPECT_EQ(stored().direct_attempts, 6u);
  EXPECT_EQ(posts().size(), 6u);
  // With the engine carrying the traffic, the proxy route goes: the request names the absolute URL.
  LoopbackServer proxy;
  host.route = proxy.port;
  for (int i = 0; i < 10; ++i, now += 2000) ASSERT_TRUE(activity_pass(*state, host, config, now));
  EXPECT_EQ(stored().proxy_attempts, 6u);
  ASSERT_EQ(proxy.requests().size(), 6u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("POST " + server.url("/api/v1/active")));
  // The direct server saw nothing new: the proxied requests went to the other server, and the
  // used-up direct route stayed closed.
  EXPECT_EQ(posts().size(), 6u);
}

TEST_F(ActivityPass, AClockThatRanAheadDoesNotSilenceTheReports) {
  // A state stored under a clock far in the future.
  DailyState future{true, activity_day_index(kNoon) + 5000, "ab", 1, 0, 0, 0, true};
  ASSERT_TRUE(save_daily_state(state->path, future));
  state = load_daily_state(dir.path);
  // The stored day is marked as succeeded, so only its differing index lets this pass post.
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon));
  EXPECT_EQ(stored().day, activity_day_index(kNoon));
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(ActivityPass, OffExitingOrUnwritableMeansNothingIsSent) {
  ASSERT_TRUE(set_activity_reporting(*state, false));
  EXPECT_FALSE(get_activity_reporting(*state));
  EXPECT_FALSE(stored().enabled);
  ASSERT_TRUE(activity_pass(*state, host, config, kNoon));
  EXPECT_TRUE(posts().empty());
  // A switched-off pass returns before it counts anything.
  EXPECT_EQ(stored().direct_attempts, 0u);

  ASSERT_TRUE(set_activity_reporting(*state, true));
  {
    core::fs::ScopedFsFaults faults;
    // The atomic write fails at its rename, so the attempt cannot be recorded and must not be
    // sent.
    faults.arm({core::fs::FsOp::Rename, EROFS});
    ASSERT_TRUE(activity_pass(*state, host, config, kNoon));
  }
  EXPECT_TRUE(posts().empty());
  // Memory must not count an attempt that the file does not hold.
  EXPECT_EQ(state->state.direct_attempts, 0u);
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EROFS});
    auto r = set_activity_reporting(*state, false);
    ASSERT_FALSE(r);
    // 30 is EROFS on Linux: the system's error has to reach the message shown to the user.
    EXPECT_NE(localized(r.error()).find("(os error 30)"), std::string::npos) << localized(r.error());
    // After the failed write the switch still reads as on, in step with the file.
    EXPECT_TRUE(get_activity_reporting(*state));
  }
  host.exit = true;
  EXPECT_FALSE(activity_pass(*state, host, config, kNoon));
  EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace velmoran::app::settings
