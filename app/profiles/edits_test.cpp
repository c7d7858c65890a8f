// test-label: profiles
// The reads and edits of the sources page, the manual subscription update, removal and
// activation, through the command table.
#include "app/profiles/edits.h"

#include <gtest/gtest.h>

#include "app/profiles/removal.h"
#include "app/profiles/test_support.h"
#include "core/store/store_commit.h"

namespace velmoran::app::profiles {
namespace {

using json = nlohmann::json;
using test_support::ProfilesHarness;
using test_support::reply;
using test_support::Request;
using test_support::TestServer;

using test_support::kClash;

// Puts profiles straight into the store.
void seed(ProfilesHarness& h, std::vector<core::Profile> profiles, std::optional<std::string> active) {
  auto r = h.service().commit([&](core::StoreSchema& s) -> Result<> {
    s.profiles = profiles;
    s.active_profile = active;
    return {};
  });
  ASSERT_TRUE(r);
}

core::Profile profile(std::string id, std::string name = "p", std::uint32_t interval = 0) {
  core::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.content = kClash;
  p.update_interval_min = interval;
  return p;
}

std::vector<std::string> ids(ProfilesHarness& h) {
  std::vector<std::string> out;
  for (const auto& p : h.call_json("list_profiles")) out.push_back(p["id"]);
  return out;
}

TEST(ProfileReads, EmptyStore) {
  ProfilesHarness h;
  EXPECT_EQ(h.call("list_profiles"), "[]");
  EXPECT_EQ(h.call("profile_statuses"), "[]");
  EXPECT_EQ(h.call("active_profile_id"), "null");
}

TEST(ProfileReads, StatusesFromOutcomesAndTheStatusTable) {
  ProfilesHarness h;
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  auto off = profile("off", "p", 0);
  off.last_updated = 1000;
  auto planned = profile("planned", "p", 360);
  planned.last_updated = 1000;
  auto saturated = profile("saturated", "p", 60);
  saturated.last_updated = kMax - 100;
  auto never = profile("never", "p", 60);
  auto failed = profile("failed", "p", 60);
  failed.last_update = core::UpdateOutcome{false, std::nullopt, std::nullopt, 77};
  auto leaky = profile("leaky", "p", 0);
  leaky.last_update = core::UpdateOutcome{false, std::nullopt, "fetch https://sub.example/s?token=abc failed", 78};
  auto changed = profile("changed", "p", 0);
  changed.last_update = core::UpdateOutcome{true, core::NodeChanges{1, 2, 3}, std::nullopt, 79};
  seed(h, {off, planned, saturated, never, failed, leaky, changed}, std::nullopt);
  h.status_table.set("off", {2, 5000});  // interval 0: not looked up
  h.status_table.set("never", {1, 9000});

  const json rows = h.call_json("profile_statuses");
  ASSERT_EQ(rows.size(), 7u);
  auto row = [&](const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return r;
    return json();
  };
  // Every key, always, in this order.
  EXPECT_TRUE(h.call("profile_statuses")
                  .starts_with(R"([{"id":"off","last_success":1000,"next_update":null,"retry":false,"failure":null,)"
                               R"("failure_at":null,"using_previous":false,"changes":null},)"));
  EXPECT_EQ(row("planned")["next_update"], 1000 + 21600);
  EXPECT_EQ(row("saturated")["next_update"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(row("never")["last_success"], nullptr);
  EXPECT_EQ(row("never")["retry"], true);
  EXPECT_EQ(row("never")["next_update"], 9000);
  EXPECT_EQ(row("failed")["failure"], "Update failed");
  EXPECT_EQ(row("failed")["failure_at"], 77);
  EXPECT_EQ(row("failed")["using_previous"], true);
  EXPECT_EQ(row("leaky")["failure"].get<std::string>().find("token=abc"), std::string::npos) << row("leaky");
  EXPECT_EQ(row("changed")["changes"], json::parse(R"({"added":1,"removed":2,"changed":3})"));
  EXPECT_EQ(row("changed")["failure"], nullptr);
}

TEST(ProfileEdits, RenameAndIntervalChangeTheStoreOnly) {
  ProfilesHarness h;
  seed(h, {profile("a", "old", 360)}, "a");
  h.status_table.set("a", {3, 99});
  const auto before = h.files();
  EXPECT_EQ(h.call("rename_profile", {{"id", "a"}, {"name", " \t\u00a0 "}}), "ERR Name cannot be empty");
  EXPECT_EQ(h.call("rename_profile", {{"id", "zz"}, {"name", "x"}}), "ERR profile not found");
  EXPECT_EQ(h.call("set_profile_interval", {{"id", "zz"}, {"intervalMin", 7}}), "ERR profile not found");
  EXPECT_EQ(h.files(), before);
  EXPECT_EQ(h.status_table.find("a"), (UpdateStatusEntry{3, 99}));

  EXPECT_EQ(h.call("rename_profile", {{"id", "a"}, {"name", " \tNew name\t "}}), "null");
  EXPECT_EQ(h.surfaces.status_menu_refreshes, 1);
  EXPECT_EQ(h.call("set_profile_interval", {{"id", "a"}, {"intervalMin", 4294967295ULL}}), "null");
  EXPECT_EQ(h.status_table.find("a"), std::nullopt);  // the back-off ends with the new interval
  const json p = h.call_json("list_profiles")[0];
  EXPECT_EQ(p["name"], "New name");
  EXPECT_EQ(p["update_interval_min"], 4294967295ULL);
  EXPECT_TRUE(
      h.call("set_profile_interval", {{"id", "a"}, {"intervalMin", -1}}).starts_with("ERR invalid args `intervalMin`"));
  EXPECT_TRUE(h.call("set_profile_interval", {{"id", "a"}, {"intervalMin", 1.5}})
                  .starts_with("ERR invalid args `intervalMin`"));
  EXPECT_EQ(h.after_changes, 0);  // no configuration change ran
}

TEST(ProfileUpdate, FetchesRecordsTheOutcomeAndEndsTheBackOff) {
  ProfilesHarness h;
  std::atomic<int> mode{0};
  TestServer server([&](const Request&) {
    if (mode == 1) return reply(500, "");
    return reply(200,
                 "proxies:\n  - {name: a, type: ss, server: h2, port: 1, cipher: x, password: y}\n"
                 "  - {name: b, type: ss, server: h, port: 1, cipher: x, password: y}\n",
                 {"subscription-userinfo: total=9"});
  });
  auto remote = profile("r", "remote", 60);
  remote.kind = core::ProfileKind::Remote;
  remote.url = server.url("/s");
  seed(h, {remote, profile("l")}, "l");
  h.status_table.set("r", {1, 5});
  auto stale =
      core::notices::new_notice(core::notices::NoticeKind::Error, "profile.updateFailed", "profile-auto-update-r");
  h.ctx.notices.publish(stale);

  EXPECT_EQ(h.call("update_profile", {{"id", "l"}}), "ERR profile not found or has no url");
  EXPECT_EQ(h.call("update_profile", {{"id", "nope"}}), "ERR profile not found or has no url");

  mode = 1;
  EXPECT_EQ(h.call("update_profile", {{"id", "r"}}), "ERR network: Subscription fetch failed: HTTP 500");
  json r = h.call_json("list_profiles")[0];
  EXPECT_EQ(r["last_update"]["ok"], false);
  EXPECT_EQ(r["last_update"]["detail"], "network: Subscription fetch failed: HTTP 500");
  EXPECT_EQ(r["content"], kClash);        // the previous content stays
  EXPECT_TRUE(h.status_table.find("r"));  // a failed manual update leaves the back-off alone

  mode = 0;
  const json updated = h.call_json("update_profile", {{"id", "r"}});
  EXPECT_EQ(updated["traffic"]["total"], 9);
  EXPECT_EQ(updated["last_update"]["ok"], true);
  EXPECT_EQ(updated["last_update"]["changes"], json::parse(R"({"added":1,"removed":0,"changed":1})"));
  EXPECT_NE(updated["content"].get<std::string>().find("name: b"), std::string::npos);
  EXPECT_EQ(h.status_table.find("r"), std::nullopt);
  EXPECT_TRUE(h.notices().front().resolved_at.has_value());
  EXPECT_EQ(h.after_changes, 0);  // not the active profile: the store alone changed
}

// A subscription update that takes away the nodes a custom group of the profile named tells the
// user which group lost what; the next update that brings them back resolves that notice.
TEST(ProfileUpdate, ACustomGroupThatLostItsNodesIsReportedUntilTheyComeBack) {
  ProfilesHarness h;
  std::atomic<bool> without_a{true};
  TestServer server([&](const Request&) {
    return reply(
        200, without_a ? "proxies:\n  - {name: b, type: ss, server: h, port: 1, cipher: x, password: y}\n" : kClash);
  });
  auto remote = profile("r", "remote", 60);
  remote.kind = core::ProfileKind::Remote;
  remote.url = server.url("/s");
  seed(h, {remote}, "r");
  {
    auto r = h.service().commit([&](core::StoreSchema& s) -> Result<> {
      core::Group g;
      g.id = "g1";
      g.profile_id = "r";
      g.name = "Mine";
      g.members = {"a"};
      s.custom_groups = {g};
      return {};
    });
    ASSERT_TRUE(r);
  }
  const std::string source = "custom-groups-degraded-r";
  auto degraded = [&]() -> std::optional<core::notices::Notice> {
    for (const auto& n : h.notices())
      if (n.source == source) return n;
    return std::nullopt;
  };

  ASSERT_TRUE(h.call_json("update_profile", {{"id", "r"}}).is_object());
  auto notice = degraded();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, "customGroups.degraded");
  EXPECT_EQ(notice->kind, core::notices::NoticeKind::Warning);
  EXPECT_EQ(notice->actions, std::vector{core::notices::NoticeAction::Nodes});
  // The report is the notice's details; its description stays for the page's own text.
  EXPECT_NE(notice->details.find("Mine"), std::string::npos) << notice->details;
  EXPECT_EQ(notice->description, "");
  EXPECT_FALSE(notice->resolved_at);

  without_a = false;
  ASSERT_TRUE(h.call_json("update_profile", {{"id", "r"}}).is_object());
  notice = degraded();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->resolved_at);
}

TEST(ProfileRemoval, InactiveActiveAndLast) {
  ProfilesHarness h;
  seed(h, {profile("A"), profile("B"), profile("C")}, "B");
  h.status_table.set("C", {1, 1});
  EXPECT_EQ(h.call("remove_profile", {{"id", "zz"}}), "ERR profile zz not found");

  // Not active: gone from the store, no event.
  EXPECT_EQ(h.call("remove_profile", {{"id", "C"}}), "null");
  EXPECT_EQ(ids(h), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(h.call_json("active_profile_id"), "B");
  EXPECT_TRUE(h.events("profile://switched").empty());
  EXPECT_EQ(h.status_table.find("C"), std::nullopt);

  // Active with others: the first other one takes over in the same change.
  EXPECT_EQ(h.call("remove_profile", {{"id", "B"}}), "null");
  EXPECT_EQ(ids(h), (std::vector<std::string>{"A"}));
  EXPECT_EQ(h.call_json("active_profile_id"), "A");
  EXPECT_EQ(h.events("profile://switched"), (std::vector<std::string>{R"("A")"}));
  EXPECT_NE(
      app::test_support::read_file(h.dir.path() / "runtime/core-decision.log").find(" config change: PersistOnly\n"),
      std::string::npos);
  EXPECT_EQ(h.after_changes, 1);

  // The last one, with the engine running: stopped, removed, the system proxy put back.
  h.app.state = engine::CoreStatus::State::Running;
  h.app.sysproxy_port = 7897;
  EXPECT_EQ(h.call("remove_profile", {{"id", "A"}}), "null");
  EXPECT_TRUE(ids(h).empty());
  EXPECT_EQ(h.call("active_profile_id"), "null");
  EXPECT_EQ(h.app.stops, 1);
  EXPECT_EQ(h.app.cleanups, 1);
  EXPECT_EQ(h.events("profile://switched").back(), R"("")");
  EXPECT_FALSE(h.changes().changing());
}

TEST(ProfileRemoval, LastProfileRefusalsAndReports) {
  ProfilesHarness h;
  seed(h, {profile("A")}, "A");
  const auto before = h.files();
  // The engine does not stop: the profile stays.
  h.app.state = engine::CoreStatus::State::Running;
  h.app.stop_confirmed = false;
  EXPECT_EQ(h.call("remove_profile", {{"id", "A"}}), "ERR Previous core did not exit; profile removal aborted");
  EXPECT_EQ(h.files(), before);
  // It stops, but the proxy cannot be put back: removed all the same, and said so.
  h.app.stop_confirmed = true;
  h.app.cleanup_error = "networksetup failed";
  EXPECT_EQ(h.call("remove_profile", {{"id", "A"}}),
            "ERR Profile removed, but restoring network proxy failed: networksetup failed");
  EXPECT_TRUE(ids(h).empty());

  // Engine stopped and proxy off: neither is touched.
  ProfilesHarness quiet;
  seed(quiet, {profile("A")}, "A");
  EXPECT_EQ(quiet.call("remove_profile", {{"id", "A"}}), "null");
  EXPECT_EQ(quiet.app.stops + quiet.app.cleanups, 0);
}

TEST(ProfileRemoval, RefusedWhilePreparingToExit) {
  ProfilesHarness h;
  seed(h, {profile("A"), profile("B")}, "A");
  const auto before = h.files();
  h.phase.set_exit_phase(state::ExitPhase::Preparing);
  for (const char* command : {"remove_profile", "set_active_profile"})
    EXPECT_EQ(h.call(command, {{"id", "B"}}), "ERR Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(h.files(), before);
}

// Lets others change the store once, between the working copy and the commit of a change.
void meanwhile(ProfilesHarness& h, std::function<void(core::StoreSchema&)> change) {
  h.observer().on_outbound_check = [&h, change, done = false]() mutable {
    if (std::exchange(done, true)) return;
    ASSERT_TRUE(h.service().commit([&](core::StoreSchema& doc) -> Result<> {
      change(doc);
      return {};
    }));
  };
}

TEST(ProfileRemoval, TheChosenTargetHoldsOrNothingIsDeleted) {
  {
    // B is renamed meanwhile: it still becomes active, and keeps its new name.
    ProfilesHarness h;
    seed(h, {profile("A"), profile("B", "old")}, "A");
    meanwhile(h, [](core::StoreSchema& doc) { doc.profiles[1].name = "renamed"; });
    ASSERT_TRUE(remove_profile(h.ctx, "A"));
    EXPECT_EQ(h.store()->schema.active_profile, "B");
    EXPECT_EQ(h.store()->schema.profiles.at(0).name, "renamed");
  }
  {
    // The planned target is gone by the time of the commit: nothing is deleted.
    ProfilesHarness h;
    seed(h, {profile("A"), profile("B"), profile("C")}, "A");
    meanwhile(h, [](core::StoreSchema& doc) { std::erase_if(doc.profiles, [](auto& p) { return p.id == "B"; }); });
    auto r = remove_profile(h.ctx, "A");
    ASSERT_FALSE(r);
    // The configuration change's own refusal at commit, after the engine was put back.
    EXPECT_EQ(localized(r.error()),
              "Switch failed; restored previous state: The profile to switch to no longer exists; nothing was "
              "deleted, please retry");
    EXPECT_EQ(ids(h), (std::vector<std::string>{"A", "C"}));  // only the other writer's removal
    EXPECT_EQ(h.store()->schema.active_profile, "A");
  }
}

TEST(ProfileActivation, SwitchesThroughTheTransaction) {
  ProfilesHarness h;
  seed(h, {profile("A"), profile("B")}, "A");
  EXPECT_EQ(h.call("set_active_profile", {{"id", "nope"}}), "ERR profile nope not found");
  EXPECT_EQ(h.call("set_active_profile", {{"id", "B"}}), "null");
  EXPECT_EQ(h.call_json("active_profile_id"), "B");
  EXPECT_EQ(h.events("profile://switched"), (std::vector<std::string>{R"("B")"}));
  EXPECT_EQ(h.after_changes, 1);
  // A running engine without a controller is restarted for the switch; a restart that fails
  // rolls back to the stored profile and restarts the engine from it.
  h.app.state = engine::CoreStatus::State::Running;
  h.observer().restart_errors = {std::string("no start"), std::nullopt};
  EXPECT_EQ(h.call("set_active_profile", {{"id", "A"}}), "ERR Switch failed; restored previous state: no start");
  EXPECT_EQ(h.call_json("active_profile_id"), "B");
  const auto& calls = h.observer().calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"restart stored", "sysproxy off 0"}));
  EXPECT_EQ(h.call("set_active_profile", {{"id", "A"}}), "null");
  EXPECT_EQ(h.call_json("active_profile_id"), "A");
}

}  // namespace
}  // namespace velmoran::app::profiles
