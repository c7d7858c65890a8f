// test-label: profiles
// The automatic subscription updates: which profiles are due (intervals, back-off, interval 0),
// and a pass against a subscription server: failures spacing out the retries with a notice each,
// the success ending the back-off.
#include "app/profiles/auto_update.h"

#include <gtest/gtest.h>

#include "app/language/result.h"
#include "app/profiles/test_support.h"
#include "core/store/store_commit.h"

namespace velmoran::app::profiles {
namespace {

using test_support::ProfilesHarness;
using test_support::reply;
using test_support::Request;
using test_support::TestServer;

core::Profile remote_profile(std::string id, std::uint32_t interval, std::optional<std::uint64_t> last_updated) {
  core::Profile p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = core::ProfileKind::Remote;
  p.url = "http://127.0.0.1:1/s";
  p.content = test_support::kClash;
  p.update_interval_min = interval;
  p.last_updated = last_updated;
  return p;
}

TEST(AutoUpdate, DueProfiles) {
  const std::uint64_t now = 1'700'000'000;
  core::StoreSchema s;
  auto local = remote_profile("local", 1, std::nullopt);
  local.kind = core::ProfileKind::Local;
  local.url.reset();
  s.profiles = {remote_profile("fresh", 60, now - 59 * 60), remote_profile("elapsed", 60, now - 60 * 60),
                remote_profile("never", 60, std::nullopt),  local,
                remote_profile("off", 0, std::nullopt),     remote_profile("backoff", 1, now - 3600),
                remote_profile("retry", 600, now),          remote_profile("off-after-failures", 0, now - 3600)};
  UpdateStatusTable table;
  table.set("backoff", {3, now + 10});      // its interval elapsed, but the retry time has not come
  table.set("retry", {1, now});             // the retry time decides, not the interval
  table.set("off-after-failures", {9, 0});  // interval 0: never again, whatever the table says
  EXPECT_EQ(due_profiles(s, table, now), (std::vector<std::string>{"elapsed", "never", "retry"}));
  EXPECT_EQ(due_profiles(s, table, now + 60),
            (std::vector<std::string>{"fresh", "elapsed", "never", "backoff", "retry"}));
}

TEST(AutoUpdate, FailuresBackOffAndASuccessEndsIt) {
  ProfilesHarness h;
  std::atomic<bool> failing{true};
  std::atomic<int> requests{0};
  TestServer server([&](const Request&) {
    ++requests;
    if (failing) return reply(500, "");
    return reply(200, "proxies:\n  - {name: a, type: ss, server: h2, port: 1, cipher: x, password: y}\n");
  });
  auto p = remote_profile("r", 30, std::nullopt);
  p.url = server.url("/s");
  {
    ASSERT_TRUE(h.service().commit([&](core::StoreSchema& s) {
      s.profiles = {p, remote_profile("zero", 0, std::nullopt)};
      return Result<>{};
    }));
  }
  auto now = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(h.clock.wall().time_since_epoch()).count());
  };
  // Three failed passes, each when the retry time has come: 900, 1800, then 3600 s apart.
  for (std::uint64_t gap : {900u, 1800u, 3600u}) {
    const std::uint64_t at = now();
    auto_update_pass(h.ctx);
    ASSERT_EQ(h.status_table.find("r")->next_attempt, at + gap);
    h.clock.advance(std::chrono::seconds(gap - 1));
    auto_update_pass(h.ctx);  // not yet due
    h.clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(h.status_table.find("r")->failures, 3u);
  auto notices = h.notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front().code, "profile.updateFailed");
  EXPECT_EQ(notices.front().source, "profile-auto-update-r");
  EXPECT_EQ(notices.front().details, "network: Subscription fetch failed: HTTP 500");
  EXPECT_EQ(h.events("profile://updated").size(), 3u);

  failing = false;
  auto_update_pass(h.ctx);
  EXPECT_EQ(requests.load(), 4);
  EXPECT_EQ(h.status_table.find("r"), std::nullopt);
  for (const auto& n : h.notices())
    if (n.source == "profile-auto-update-r") {
      EXPECT_TRUE(n.resolved_at.has_value());
    }
  EXPECT_EQ(h.events("profile://updated").back(), R"("r")");
  // Updated just now with a 30-minute interval: the next pass leaves it alone.
  auto_update_pass(h.ctx);
  EXPECT_EQ(requests.load(), 4);
}

// A subscription that imported fine and whose server later answers text that is not YAML (a tab
// inside an explicit key): the pass, and the manual update, refuse the answer with the reader's
// reason and position, the profile keeps its content, and the passes go on until the server mends.
TEST(AutoUpdate, AnAnswerThatIsNotYamlFailsTheUpdateAndKeepsTheProfile) {
  ProfilesHarness h;
  std::atomic<bool> broken{false};
  TestServer server(
      [&](const Request&) { return reply(200, broken ? "proxies: []\n? a:\t?\n" : test_support::kClash); });
  const auto imported = h.call_json("import_profile_url", {{"url", server.url("/s")}});
  const std::string id = imported["id"];
  ASSERT_EQ(h.call("set_profile_interval", {{"id", id}, {"intervalMin", 30}}), "null");
  broken = true;
  const std::string error = "yaml: mapping keys are not allowed in this context at line 2 column 6";

  h.clock.advance(std::chrono::minutes(30));
  auto_update_pass(h.ctx);
  ASSERT_TRUE(h.status_table.find(id));
  EXPECT_EQ(h.status_table.find(id)->failures, 1u);
  const auto notices = h.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "profile.updateFailed");
  EXPECT_EQ(notices[0].details, error);
  EXPECT_EQ(h.call("update_profile", {{"id", id}}), "ERR " + error);
  const auto listed = h.call_json("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["content"], test_support::kClash);
  EXPECT_EQ(listed[0]["last_update"]["detail"], error);

  broken = false;
  h.clock.advance(std::chrono::seconds(900));
  auto_update_pass(h.ctx);
  EXPECT_EQ(h.status_table.find(id), std::nullopt);
  EXPECT_EQ(h.call_json("list_profiles")[0]["last_update"]["ok"], true);
}

}  // namespace
}  // namespace velmoran::app::profiles
