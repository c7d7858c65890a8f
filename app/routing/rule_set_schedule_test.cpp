// test-label: rules
// The rule-set step of the automatic updates, on the manual clock, with the real refresh against a
// loopback rule-set server: one set per pass in store order, the 300 s floor of the interval, the
// back-off and notice of a failure, the success that ends both, and the refresh another edit
// overtook, which leaves no trace.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app/routing/context.h"
#include "app/profiles/auto_update.h"
#include "app/profiles/test_support.h"

namespace velmoran::app::routing {
namespace {

using profiles::test_support::ProfilesHarness;
using profiles::test_support::reply;
using profiles::test_support::Request;
using profiles::test_support::TestServer;

// The select group is called Proxy because rule_set() gives that target to each set it builds, so
// the target exists once this profile is active. Only the back-off test stores the profile, since
// it needs the transaction to render a configuration.
constexpr const char* kScheduledProfile = R"(proxies:
  - {name: n1, type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: Proxy, type: select, proxies: [n1]}
rules:
  - MATCH,Proxy
)";

// The render service cannot be built without a script runner. This one keeps no state and answers
// each run with Timeout, so no override script can ever yield a result here.
class ScheduleScripts final : public core::render::ScriptRunner {
 public:
  std::expected<std::string, core::render::ScriptError> run(std::string_view, std::string_view,
                                                            core::render::Deadline) const override {
    return std::unexpected(core::render::ScriptError{core::render::ScriptError::Kind::Timeout, {}, {}});
  }
};

// The fixture is its own mediator: what the rule-set code reports through RoutingMediator lands in
// the harness's notice center, shell and status table, where the tests read it back.
class RuleSetSchedule : public ::testing::Test, public RoutingMediator {
 public:
  RuleSetSchedule() {
    routing_.download_options.is_private = [](std::string_view ip) {
      return ip != "127.0.0.1" && profiles::is_private_address(ip);
    };
    // Ties the automatic pass to the real refresh. The hook captures this, so it may run only
    // while the fixture is alive.
    h_.app.rule_set_refresh = [this](const std::string& id) { return scheduled_rule_set_refresh(routing_, id); };
  }

  void resolve_notices(std::string_view source) override { notices().resolve_by_source(source); }
  void emit(std::string_view event, const std::string& payload) override {
    (void)h_.shell.emit(std::string(event), payload);
  }
  void forget_update_status(std::string_view key) override { h_.status_table.forget(key); }
  std::uint64_t unix_now_secs() override { return now(); }

  notifications::Publisher notices() { return notifications::Publisher(&h_.center); }
  // Whole seconds of the manual clock. Time stands still between advance() calls, which lets the
  // tests compare timestamps for exact equality.
  std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(h_.clock.wall().time_since_epoch()).count());
  }
  // Writes straight through the store service, not through the configuration-change transaction,
  // so a test can set up sets, or edit one in mid-download, without a check or a reload.
  void put_store(const std::function<void(core::StoreSchema&)>& change) {
    h_.service().write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { change(s.schema); }); });
  }
  core::RuleSet stored(const std::string& id) {
    const auto doc = h_.store();
    for (const auto& s : doc->schema.rule_sets)
      if (s.id == id) return s;
    ADD_FAILURE() << "no rule set " << id;
    return {};
  }
  // Opens the store anew from its directory, so a match proves the value was persisted and is not
  // just held in memory.
  core::RuleSet on_disk(const std::string& id) {
    auto store = core::open_store(h_.dir.path());
    if (!store) return {};
    for (const auto& s : store->schema.rule_sets)
      if (s.id == id) return s;
    ADD_FAILURE() << "no rule set " << id << " on disk";
    return {};
  }
  // Keeps resolved notices too, so a test can see that a success closed an entry rather than
  // deleted it.
  std::vector<core::notices::Notice> notices_of(const std::string& source) {
    std::vector<core::notices::Notice> out;
    for (const auto& n : h_.notices())
      if (n.source == source) out.push_back(n);
    return out;
  }
  core::RuleSet rule_set(std::string id, std::string url, std::uint32_t interval, std::uint64_t updated_at) {
    core::RuleSet s;
    s.id = std::move(id);
    s.name = s.id;
    s.url = std::move(url);
    s.target = "Proxy";
    s.enabled = true;
    s.interval_secs = interval;
    // The starting payload decides the path of a refresh: a download of just a.example equals it
    // and is only recorded, while b.example plus a.example differs and goes through the whole
    // transaction.
    s.payload = {"a.example"};
    s.updated_at = updated_at;
    return s;
  }

  // The order of these members matters: routing_ holds on to parts of h_ and to renderer_, and
  // renderer_ is built from scripts_, so each must be constructed before its user and destroyed
  // after it.
  ProfilesHarness h_;
  ScheduleScripts scripts_;
  render::RenderService renderer_{scripts_};
  RoutingContext routing_{h_.service(), h_.changes(), renderer_, *this};
};

TEST_F(RuleSetSchedule, OneDueSetPerPassInStoreOrderAtMostEveryFiveMinutes) {
  std::vector<std::string> requests;
  std::mutex mu;
  TestServer server([&](const Request& r) {
    // The handler and the test body both touch requests, so each access takes the mutex.
    std::lock_guard lock(mu);
    requests.push_back(r.target);
    return reply(200, "a.example\n");
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return requests.size();
  };
  const std::uint64_t start = now();
  put_store([&](core::StoreSchema& s) {
    // First in store order and last updated at 0, so this set would be the first one requested if
    // a pass ignored the enabled flag.
    auto off = rule_set("off", server.url("/off"), 300, 0);
    off.enabled = false;  // never refreshed automatically
    // At the start "a" is due to the second (300 s old), "b" is long overdue, and "fresh" has its
    // full 600 s ahead.
    s.rule_sets = {off, rule_set("a", server.url("/a"), 60, start - 300), rule_set("b", server.url("/b"), 86400, 0),
                   rule_set("fresh", server.url("/fresh"), 600, start)};
  });

  profiles::auto_update_pass(h_.ctx);
  profiles::auto_update_pass(h_.ctx);
  profiles::auto_update_pass(h_.ctx);  // nothing is due any more
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, (std::vector<std::string>{"/a", "/b"}));
  }
  // The reply equals the stored payload, so the refresh moves the timestamp without a
  // configuration change.
  EXPECT_EQ(stored("a").updated_at, start);
  EXPECT_EQ(on_disk("b").updated_at, start);

  // An interval of 60 s still waits 300 s.
  h_.clock.advance(std::chrono::seconds(299));
  // "a" was last updated at the start and is 299 s old, one second short of the floor.
  profiles::auto_update_pass(h_.ctx);
  EXPECT_EQ(count(), 2u);
  h_.clock.advance(std::chrono::seconds(1));
  // At 300 s the first pass fetches "a" and moves its timestamp, so the second pass finds nothing
  // due.
  profiles::auto_update_pass(h_.ctx);
  profiles::auto_update_pass(h_.ctx);
  EXPECT_EQ(count(), 3u);
  // Two sets due together ("a" again and "fresh" after its 600 s) take two passes, in store order.
  h_.clock.advance(std::chrono::seconds(300));
  // 600 s after the start, "a" is 300 s past its second fetch and "fresh" reaches its own interval
  // in the same second.
  profiles::auto_update_pass(h_.ctx);
  profiles::auto_update_pass(h_.ctx);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, (std::vector<std::string>{"/a", "/b", "/a", "/a", "/fresh"}));
  }
}

TEST_F(RuleSetSchedule, FailuresBackOffWithANoticeAndTheNextSuccessEndsBoth) {
  std::atomic<int> status{500};
  std::atomic<int> requests{0};
  TestServer server([&](const Request&) {
    ++requests;
    return reply(status, "b.example\na.example\n");
  });
  put_store([&](core::StoreSchema& s) {
    core::Profile p;
    p.id = "p";
    p.name = "p";
    p.content = kScheduledProfile;
    s.profiles = {p};
    s.active_profile = "p";
    s.rule_sets = {rule_set("r", server.url("/r"), 3600, 0)};
  });
  // The engine runs: changed entries reach it by a hot reload.
  h_.app.state = engine::CoreStatus::State::Running;
  h_.observer().endpoint = true;
  h_.observer().previous = "previous";

  // The wait doubles from the first failure to the second. With the first failure at t, the pass
  // at t+899 sends nothing and the one at t+900 fails again, now waiting 1800 s.
  for (std::uint64_t gap : {900u, 1800u}) {
    const std::uint64_t at = now();
    profiles::auto_update_pass(h_.ctx);
    ASSERT_TRUE(h_.status_table.find("ruleset:r"));
    EXPECT_EQ(h_.status_table.find("ruleset:r")->next_attempt, at + gap);
    h_.clock.advance(std::chrono::seconds(gap - 1));
    profiles::auto_update_pass(h_.ctx);  // not yet
    h_.clock.advance(std::chrono::seconds(1));
  }
  // Four passes ran but only two sent a request: those one second early were held back.
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(h_.status_table.find("ruleset:r")->failures, 2u);
  EXPECT_EQ(on_disk("r").last_error, "Rule-set download failed: HTTP 500");
  auto open = notices_of("ruleset:r");
  ASSERT_EQ(open.size(), 1u);  // one entry, merged by its operation
  EXPECT_EQ(open[0].code, "ruleset.updateFailed");
  EXPECT_EQ(open[0].kind, core::notices::NoticeKind::Warning);
  EXPECT_EQ(open[0].operation_id, "ruleset:r");
  EXPECT_EQ(open[0].details, "Rule-set download failed: HTTP 500");
  EXPECT_EQ(open[0].actions, std::vector<core::notices::NoticeAction>{core::notices::NoticeAction::Profiles});
  EXPECT_FALSE(open[0].resolved_at);

  // A transaction that fails (the reload and its restart) counts like a failed download.
  h_.observer().reload_errors = {std::string("reload config: HTTP 400")};
  h_.observer().restart_errors = {std::string("boom")};
  // The download now succeeds with changed entries, so this pass gets as far as the reload, which
  // fails along with the restart after it. The old payload must survive.
  status = 200;
  profiles::auto_update_pass(h_.ctx);
  EXPECT_EQ(h_.status_table.find("ruleset:r")->failures, 3u);
  EXPECT_EQ(stored("r").payload, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(notices_of("ruleset:r")[0].details.starts_with("Switch failed")) << notices_of("ruleset:r")[0].details;

  // One more doubling, from 1800 to 3600 s, makes the set due again.
  h_.clock.advance(std::chrono::seconds(3600));
  // Cleared so that the reload looked for below can only come from this pass.
  h_.observer().calls.clear();
  profiles::auto_update_pass(h_.ctx);
  EXPECT_EQ(h_.status_table.find("ruleset:r"), std::nullopt);
  EXPECT_TRUE(notices_of("ruleset:r")[0].resolved_at.has_value());
  EXPECT_EQ(on_disk("r").payload, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(on_disk("r").last_error, std::nullopt);
  EXPECT_EQ(on_disk("r").updated_at, now());
  EXPECT_NE(std::find_if(h_.observer().calls.begin(), h_.observer().calls.end(),
                         [](const std::string& c) { return c.starts_with("reload "); }),
            h_.observer().calls.end());
}

TEST_F(RuleSetSchedule, ARefreshOvertakenByAnEditLeavesNoTrace) {
  // The handler calls whatever this holds at the time of the request, which lets the test act in
  // the middle of a download.
  std::function<void()> during_download = [] {};
  TestServer server([&](const Request&) {
    during_download();
    return reply(500, "");
  });
  put_store([&](core::StoreSchema& s) { s.rule_sets = {rule_set("r", server.url("/r"), 3600, 0)}; });
  // The user renames the set while it downloads: the refresh is dropped, nothing counts.
  during_download = [&] { put_store([](core::StoreSchema& s) { s.rule_sets[0].name = "renamed"; }); };
  // The server answers 500, yet the renamed set no longer equals the snapshot, so recording the
  // failure is refused as stale and the scheduler keeps neither a count nor a notice.
  profiles::auto_update_pass(h_.ctx);
  EXPECT_EQ(h_.status_table.find("ruleset:r"), std::nullopt);
  EXPECT_TRUE(notices_of("ruleset:r").empty());
  EXPECT_EQ(stored("r").last_error, std::nullopt);

  // While the application prepares to exit, the refusal counts as a failure.
  during_download = [] {};
  h_.phase.set_exit_phase(state::ExitPhase::Preparing);
  // The set is still due, as the dropped refresh left no back-off. This time the record is refused
  // because of the exit phase, which is not a stale set and therefore counts.
  profiles::auto_update_pass(h_.ctx);
  ASSERT_TRUE(h_.status_table.find("ruleset:r"));
  EXPECT_EQ(notices_of("ruleset:r").at(0).details, "Application is preparing to exit; retry after canceling exit");
  // The refusal comes before the store commit, so the set itself carries no error text.
  EXPECT_EQ(stored("r").last_error, std::nullopt);
}

}  // namespace
}  // namespace velmoran::app::routing
