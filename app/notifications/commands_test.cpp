// test-label: notices
#include "app/notifications/commands.h"

#include "app/notifications/test_support.h"
#include "core/notices/publish.h"

namespace velmoran::app::notifications::test_support {
namespace {

using core::notices::new_notice;
using core::notices::NoticeAction;
using core::notices::NoticeKind;

// Every notice made here has the code `x.code`, so a test tells them apart by kind, source and the
// actions put in after construction.
Notice with_actions(NoticeKind kind, const std::string& source, std::vector<NoticeAction> actions) {
  Notice n = new_notice(kind, "x.code", source);
  n.actions = std::move(actions);
  return n;
}

using CommandsTest = NoticeCenterTest;

TEST_F(CommandsTest, PublishStoresTheNoticeWithoutTheRecoveryActionAndRedacted) {
  // The payload mixes fields a page may set with some it may not decide: one recovery action
  // between two ordinary ones, a count and a dismissed flag.
  auto r = call("notification_publish",
                R"({"notice":{"kind":"error","title":"pull https://sub.example/t?k=1 failed","source":"ui",)"
                R"("actions":["logs","retrySystemProxy","diagnostics"],"count":99,"dismissed":true}})");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string id = json::parse(r.json).get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  Notice stored = notice(id);
  // Only `retrySystemProxy` is dropped; the other two actions keep their order.
  EXPECT_EQ(stored.actions, (std::vector<NoticeAction>{NoticeAction::Logs, NoticeAction::Diagnostics}));
  // Redaction keeps the scheme and host and replaces path and query, so `/t?k=1` becomes
  // `/[redacted]` while the words around the address stay.
  EXPECT_EQ(stored.title, "pull https://sub.example/[redacted] failed");
  EXPECT_EQ(stored.count, 1u);  // the store owns these, whatever the page sent
  EXPECT_FALSE(stored.dismissed);

  // Reading errors are the reader's texts, without a position, wrapped by the command layer.
  const std::string head = "invalid args `notice` for command `notification_publish`: ";
  EXPECT_EQ(error_text(call("notification_publish", R"({"notice":{}})")), head + "missing field `kind`");
  EXPECT_EQ(error_text(call("notification_publish", R"({"notice":{"kind":"notice"}})")),
            head + "unknown variant `notice`, expected one of `success`, `info`, `warning`, `error`, `progress`");
  // A null is not taken for an absent field: the title is refused by its type.
  EXPECT_EQ(error_text(call("notification_publish", R"({"notice":{"kind":"info","title":null}})")),
            head + "invalid type: null, expected a string");
  // The page's notice reaches the strict record reader as the page wrote it: a field given twice is
  // refused, not settled by whichever reading came first.
  EXPECT_EQ(error_text(call("notification_publish", R"({"notice":{"kind":"info","kind":"error"}})")),
            head + "duplicate field `kind`");
  // One publish was accepted and four were refused, so the revision shows that a refused call
  // leaves the store untouched.
  EXPECT_EQ(revision(), 1u);
}

TEST_F(CommandsTest, SnapshotRecordsTheCallerAndAnswersTheWholeState) {
  // The third argument of `call` is the calling window; `std::nullopt` stands for a call that
  // comes from none.
  EXPECT_EQ(error_text(call("notification_snapshot", "{}", std::nullopt)), "current webview is not a WebviewWindow");
  push(new_notice(NoticeKind::Info, "a", "one"));
  push(new_notice(NoticeKind::Error, "b", "two"));
  auto r = call("notification_snapshot", "{}", "notifications");
  ASSERT_TRUE(r.ok);
  auto snap = json::parse(r.json);
  std::vector<std::string> keys;
  // The default JSON type sorts object keys, which would hide the order in the answer; the ordered
  // type keeps them as they were written.
  const auto ordered = nlohmann::ordered_json::parse(r.json);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "active", "history", "navigateTo"}));
  // Two pushes make revision 2; neither the refused snapshot nor the answered one adds to it.
  EXPECT_EQ(snap["revision"], 2);
  ASSERT_EQ(snap["active"].size(), 2u);
  EXPECT_EQ(snap["active"][0]["kind"], "error");   // errors first
  EXPECT_EQ(snap["history"][0]["kind"], "error");  // newest first
  EXPECT_TRUE(snap["navigateTo"].is_null());
  std::lock_guard lock(center().mu);
  EXPECT_TRUE(center().ready_windows.contains("notifications"));
  EXPECT_FALSE(center().ready_windows.contains("main"));
}

// Commands that act only for one calling window answer normally and change nothing elsewhere.
TEST_F(CommandsTest, CallingWindowRules) {
  // A success counts as completed, so there is something to clear. The 0 answered to the overlay
  // below therefore comes from the caller rule and not from an empty list; the main window later
  // gets 1 for the same notice.
  const std::string id = push(new_notice(NoticeKind::Success, "done", "op"));
  {
    std::lock_guard lock(center().mu);
    // With the overlay as toast host, a pause from `main` is answered but ignored, and the same
    // pause from `notifications` takes effect.
    center().toast_host = "notifications";
    center().navigate_to = R"({"page":"logs"})";
  }
  ASSERT_TRUE(shell_.create_window(overlay_window_spec()));
  // Taken after the push and the direct changes to the center, so that only the commands below
  // could move the revision.
  const auto before = revision();

  EXPECT_EQ(call("notification_pause", json({{"id", id}, {"paused", true}}).dump(), "main").json, "null");
  EXPECT_FALSE(notice(id).paused);
  EXPECT_EQ(call("notification_pause", json({{"id", id}, {"paused", true}}).dump(), "notifications").json, "null");
  EXPECT_TRUE(notice(id).paused);

  EXPECT_EQ(call("notification_resize", R"({"height":300})", "main").json, "null");
  // The main window asked for 300, but the overlay keeps the height it was created with.
  EXPECT_EQ(shell_.window("notifications")->spec.height, 480);

  EXPECT_EQ(call("notification_clear_completed", "{}", "notifications").json, "0");
  EXPECT_EQ(call("notification_restore_completed", "{}", "notifications").json, "0");
  EXPECT_EQ(call("notification_ack_navigation", "{}", "notifications").json, "null");
  {
    std::lock_guard lock(center().mu);
    EXPECT_EQ(center().notices.size(), 1u);
    EXPECT_TRUE(center().navigate_to);
  }
  EXPECT_EQ(revision(), before);  // pausing is not part of snapshots either

  for (const char* command : {"notification_pause", "notification_resize", "notification_clear_completed",
                              "notification_restore_completed", "notification_ack_navigation"}) {
    // Each command gets arguments it can read, so the error can only be about the missing window
    // and not about the payload.
    auto payload = std::string(command) == "notification_pause"    ? R"({"id":"x","paused":true})"
                   : std::string(command) == "notification_resize" ? R"({"height":100})"
                                                                   : "{}";
    EXPECT_EQ(error_text(call(command, payload, std::nullopt)), "current webview is not a WebviewWindow") << command;
  }

  // The same three commands now act. The clock has not moved since the clear, so the restore is
  // well inside its time limit and brings the one notice back.
  EXPECT_EQ(call("notification_clear_completed", "{}", "main").json, "1");
  EXPECT_EQ(call("notification_restore_completed", "{}", "main").json, "1");
  EXPECT_EQ(call("notification_ack_navigation", "{}", "main").json, "null");
  std::lock_guard lock(center().mu);
  EXPECT_FALSE(center().navigate_to);
}

TEST_F(CommandsTest, DismissMarkReadAndResolve) {
  const std::string info = push(new_notice(NoticeKind::Info, "i", "src"));
  const std::string warn = push(new_notice(NoticeKind::Warning, "w", "net"));
  Notice restarting = new_notice(NoticeKind::Info, "core.restarting", "net-restart");
  // Its source is `net-restart`, yet the resolve calls below reach it with `net`: the dedupe key
  // is what they match.
  restarting.dedupe_key = "net";
  const std::string rest = push(restarting);

  auto r0 = revision();
  EXPECT_EQ(call("notification_dismiss", R"({"id":"unknown"})").json, "null");
  EXPECT_EQ(revision(), r0 + 1);  // the windows get an unchanged snapshot anyway
  EXPECT_EQ(call("notification_dismiss", json({{"id", info}}).dump()).json, "null");
  EXPECT_TRUE(notice(info).dismissed);

  clock_.advance(5s);
  EXPECT_EQ(call("notification_mark_read", json({{"id", warn}}).dump()).json, "null");
  // Copied before the clock moves on, to be compared with the time that the second call writes.
  const auto first_read = *notice(warn).read_at;
  EXPECT_FALSE(notice(info).read_at);
  clock_.advance(5s);
  EXPECT_EQ(call("notification_mark_read", R"({"id":null})").json, "null");
  // A null id marks the whole list and stamps notices again that were already read; the 5 s step
  // makes the new time strictly later.
  EXPECT_GT(*notice(warn).read_at, first_read);
  EXPECT_TRUE(notice(info).read_at);  // dismissed ones too

  // The rows run in order on the same notices and a resolution stays, so the rows that expect
  // `warn` to be open must come before the last one. Rows three and four send the same payload:
  // `warn` has the code `w` and is passed over, while the restart notice matches. Without a code,
  // the key alone is enough to resolve `warn`.
  struct Case {
    std::string payload;
    std::string id;
    bool resolved;
  } cases[] = {
      {R"({"source":""})", warn, false},  // an empty key names nothing
      {R"({"source":"net","code":"other"})", warn, false},
      {R"({"source":"net","code":"core.restarting"})", warn, false},
      {R"({"source":"net","code":"core.restarting"})", rest, true},
      {R"({"source":"net"})", warn, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("notification_resolve", c.payload).json, "null");
    EXPECT_EQ(notice(c.id).resolved_at.has_value(), c.resolved) << c.payload;
  }
}

TEST_F(CommandsTest, ResizeClampsTheOverlayHeightToItsMonitor) {
  ASSERT_TRUE(shell_.create_window(overlay_window_spec()));
  // With a scale of 1 a forgotten division would go unnoticed; at 2 the width would come out as
  // something other than 400.
  shell_.set_scale(2);
  ASSERT_TRUE(shell_.set_window_size("notifications", 400, 480));
  // The limits follow from the rows: 5000 on a monitor of 900 gives 868, which is 32 less than the
  // monitor, and without a known monitor it gives 640. A monitor of 70 would leave 38 by the same
  // margin, so the lower limit of 60 wins. Values between the limits, such as 300.5, pass
  // unrounded.
  struct Case {
    std::string height;
    std::optional<double> monitor;
    double want;
  } cases[] = {
      {"20", 900, 60},  {"5000", 900, 868}, {"300.5", 900, 300.5}, {"5000", std::nullopt, 640},
      {"5000", 70, 60},  // a tiny monitor still leaves 60
  };
  for (const auto& c : cases) {
    shell_.set_monitor_height(c.monitor);
    // The height is pasted in as text, so the command reads the number exactly as the table writes
    // it.
    EXPECT_EQ(call("notification_resize", R"({"height":)" + c.height + "}", "notifications").json, "null");
    auto w = shell_.window("notifications");
    EXPECT_EQ(w->spec.height, c.want) << c.height;
    EXPECT_EQ(w->spec.width, 400);  // physical width over the scale factor
  }
}

// ---- notice actions ----

TEST_F(CommandsTest, NavigationActionsLeaveATargetAndBringTheMainWindow) {
  // Targets are compared as text, so the byte order of the keys matters. Action and source decide
  // together: `tray-proxy` leads to the network settings for `settings` but to the proxies page
  // for `nodes`. For profiles the id is what follows the prefix, so `profile-update-p1` gives
  // `p1`; when nothing follows, as in `profile-auto-update-`, only the page is named.
  struct Case {
    const char* action;
    std::string source;  // empty: the id names no notice
    std::string target;
  } cases[] = {
      {"logs", "anything", R"({"control":"vl-log-search","page":"logs"})"},
      {"diagnostics", "x", R"({"checkId":"first-problem","page":"diagnostics"})"},
      {"settings", "tray-proxy", R"({"control":"vl-core-download","page":"settings","settingSection":"network"})"},
      {"settings", "mixed-port", R"({"control":"mixed-port","page":"settings","settingSection":"network"})"},
      {"settings", "proxy-bypass", R"({"control":"vl-proxy-bypass","page":"settings","settingSection":"network"})"},
      {"settings", "theme", R"({"page":"settings","settingSection":"appearance"})"},
      {"settings", "update-download", R"({"control":"vl-update-status","page":"settings","settingSection":"app"})"},
      {"settings", "", R"({"page":"settings","settingSection":"app"})"},
      {"profiles", "profile-auto-update-", R"({"page":"profiles"})"},
      {"profiles", "profile-auto-update-abc", R"({"control":"vl-profile-detail","page":"profiles","profileId":"abc"})"},
      {"profiles", "profile-update-p1", R"({"control":"vl-profile-detail","page":"profiles","profileId":"p1"})"},
      {"profiles", "snapshots", R"({"control":"vl-config-recovery","page":"profiles"})"},
      {"nodes", "tray-proxy", R"({"page":"proxies"})"},
      {"continueSetup", "tray-tun", R"({"control":"vl-setup-tun","page":"home"})"},
      {"continueSetup", "deep-link-import", R"({"control":"vl-first-connection","page":"home"})"},
  };
  for (const auto& c : cases) {
    std::string id = "unknown";
    // The notice is pushed with an empty action list and still navigates: the target comes from
    // the action sent and the source of the notice. An id that names no notice also navigates,
    // with `settings` falling back to the app section.
    if (!c.source.empty()) id = push(with_actions(NoticeKind::Error, c.source, {}));
    // Read after the push, which moves the revision itself; the action must add exactly one.
    const auto before = revision();
    const int presented = app_.presented;
    auto r = call("notification_action", json({{"id", id}, {"action", c.action}}).dump(), "notifications");
    EXPECT_EQ(r.json, "null") << c.action << " " << c.source;
    EXPECT_EQ(revision(), before + 1);
    {
      std::lock_guard lock(center().mu);
      // The fallback text turns a missing target into a failed comparison instead of a read from
      // an empty optional.
      EXPECT_EQ(center().navigate_to.value_or("none"), c.target) << c.action << " " << c.source;
    }
    EXPECT_EQ(app_.presented, presented + 1) << c.action;  // the main window comes to the front
  }

  // Action names are matched by case, so `Logs` is not `logs`.
  EXPECT_EQ(error_text(call("notification_action", R"({"id":"x","action":"Logs"})")),
            "invalid args `action` for command `notification_action`: unknown variant `Logs`, expected one of "
            "`settings`, `diagnostics`, `logs`, `profiles`, `nodes`, `continueSetup`, `retryDownload`, "
            "`retrySystemProxy`");
}

TEST_F(CommandsTest, RetryDownloadNeitherNavigatesNorShowsAWindow) {
  const std::string id = push(with_actions(NoticeKind::Error, "update-download", {NoticeAction::RetryDownload}));
  const auto before = revision();
  EXPECT_EQ(call("notification_action", json({{"id", id}, {"action", "retryDownload"}}).dump()).json, "null");
  EXPECT_EQ(app_.downloads, 1);
  // No target was left, so there is no new state for the windows and the revision stays.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(app_.presented, 0);
}

// The system-proxy recovery runs on a blocking worker; its answer is the action's answer.
TEST_F(CommandsTest, RetrySystemProxyAnswersWithTheRecoveryOutcome) {
  const std::string id = push(with_actions(NoticeKind::Error, "sysproxy-core-recovery",
                                           {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics}));
  // Run twice: first with the fixture's initial outcome, which succeeds, then with the failure set
  // below.
  auto retry = [&] { return call("notification_action", json({{"id", id}, {"action", "retrySystemProxy"}}).dump()); };
  EXPECT_EQ(retry().json, "null");
  app_.recovery = fail(core::Message::verbatim("Core is starting; try again shortly"));
  EXPECT_EQ(error_text(retry()), "Core is starting; try again shortly");
  // Both attempts handed over the id of the notice, the failed one included.
  EXPECT_EQ(app_.retried, (std::vector<std::string>{id, id}));
  EXPECT_EQ(app_.presented, 0);
}

// ---- the notice history of the main window ----

Notice completed_or_not(std::string id, NoticeKind kind, std::uint64_t updated, bool resolved = false) {
  // Filled in by hand so that the test chooses the id and the times, which decide the order of the
  // list and what a cut removes.
  Notice n;
  n.id = std::move(id);
  n.kind = kind;
  n.updated_at = updated;
  if (resolved) n.resolved_at = updated;
  return n;
}

// Keeps the list order, so one comparison checks both which notices are present and how they are
// sorted.
std::vector<std::string> ids_of(Notifications& center) {
  std::vector<std::string> out;
  for (const auto& n : center.notices) out.push_back(n.id);
  return out;
}

TEST_F(CommandsTest, ClearAndRestoreCompletedNotices) {
  auto& c = center();
  // Newest first. Three of the five count as completed: the success, the info and the error, which
  // has a resolved time. Progress and the unresolved warning stay.
  c.notices = {completed_or_not("p", NoticeKind::Progress, 50), completed_or_not("s", NoticeKind::Success, 40),
               completed_or_not("w", NoticeKind::Warning, 30), completed_or_not("e", NoticeKind::Error, 20, true),
               completed_or_not("i", NoticeKind::Info, 10)};
  EXPECT_EQ(call("notification_clear_completed", "{}", "notifications").json, "0");
  EXPECT_EQ(c.notices.size(), 5u);

  EXPECT_EQ(call("notification_clear_completed").json, "3");
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"p", "w"}));
  // The list was assigned directly, without a push, so this clear is the first thing to move the
  // revision.
  EXPECT_EQ(c.revision, 1u);
  // Nothing completed: the batch and the revision stay.
  EXPECT_EQ(call("notification_clear_completed").json, "0");
  EXPECT_EQ(c.revision, 1u);

  // A notice equal to a cleared one arrived meanwhile (same operation id): that one is not restored.
  auto again = completed_or_not("s2", NoticeKind::Success, 45);
  // The ids `s2` and `s` differ; the shared operation id alone makes the two equal. `s` is the
  // first entry of the cleared batch because the batch keeps the list order.
  again.operation_id = "op";
  (*c.cleared)[0].operation_id = "op";
  c.notices.insert(c.notices.begin(), again);
  clock_.advance(10s);  // exactly 10 s still counts
  // Three were cleared, but the answer counts only the two put back.
  EXPECT_EQ(call("notification_restore_completed").json, "2");
  // `s2` was inserted in front of `p`, so the restore also sorts by update time: 50, 45, 30, 20,
  // 10.
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"p", "s2", "w", "e", "i"}));
  EXPECT_EQ(c.revision, 2u);
  // A batch can be restored once; the second call finds none and leaves the revision alone.
  EXPECT_EQ(call("notification_restore_completed").json, "0");
  EXPECT_EQ(c.revision, 2u);

  EXPECT_EQ(call("notification_clear_completed").json, "3");
  // One nanosecond past the limit the batch is too old, and the attempt to restore it also drops
  // it.
  clock_.advance(10s + 1ns);
  EXPECT_EQ(call("notification_restore_completed").json, "0");
  EXPECT_FALSE(c.cleared);
}

TEST_F(CommandsTest, RestoreCutsTheListToItsBound) {
  auto& c = center();
  // Update times run from 100 down to 91, all older than those of the open errors added after the
  // clear, which run from 1000 down to 956.
  for (int i = 0; i < 10; ++i)
    c.notices.push_back(completed_or_not("done" + std::to_string(i), NoticeKind::Info, 100 - i));
  ASSERT_EQ(call("notification_clear_completed").json, "10");
  for (int i = 0; i < 45; ++i)
    c.notices.push_back(completed_or_not("open" + std::to_string(i), NoticeKind::Error, 1000 - i));
  // The answer counts all ten put back, although the cut from 55 to 50 then removes `done5` to
  // `done9`.
  EXPECT_EQ(call("notification_restore_completed").json, "10");
  ASSERT_EQ(c.notices.size(), 50u);
  // The five oldest completed notices went first; every unresolved error stayed.
  EXPECT_EQ(c.notices.back().id, "done4");
}

TEST_F(CommandsTest, AckNavigationOnlyFromTheMainWindow) {
  auto& c = center();
  c.navigate_to = "settings";
  EXPECT_EQ(call("notification_ack_navigation", "{}", "notifications").json, "null");
  EXPECT_EQ(c.navigate_to, "settings");
  // The target was set directly and the overlay's call was ignored, so nothing has moved the
  // revision yet.
  EXPECT_EQ(c.revision, 0u);
  EXPECT_EQ(call("notification_ack_navigation").json, "null");
  EXPECT_FALSE(c.navigate_to);
  EXPECT_EQ(call("notification_ack_navigation").json, "null");
  // The second acknowledgement had no target left to remove but moved the revision all the same.
  EXPECT_EQ(c.revision, 2u);
  EXPECT_EQ(error_text(call("notification_ack_navigation", "{}", std::nullopt)),
            "current webview is not a WebviewWindow");
}

// Before setup has attached the notice center, its commands name the missing service.
TEST(NoticeCommands, WithoutTheNoticeCenterTheyNameTheMissingService) {
  // The slot stays empty for the whole test; the command table can be built from it, and only the
  // call fails.
  ipc::Slot<Context> service;
  ipc::CommandTable table({notice_commands(service)});
  platform::HeadlessShell shell;
  // The handler refers to the table, so the table is declared before the shell and destroyed after
  // it.
  shell.set_ipc_handler([&](platform::IpcCall& call) { return table.dispatch(call); });
  auto r = shell.invoke("main", "notification_snapshot", "{}").get();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), "managed state `service` is not registered yet (command `notification_snapshot`)");
}

}  // namespace
}  // namespace velmoran::app::notifications::test_support
