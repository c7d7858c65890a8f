// test-label: sysproxy
#include "app/network/sysproxy/recovery.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/language/message_language.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/sysproxy/test_support.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "core/notices/publish.h"

namespace velmoran::app::sysproxy {
namespace {

using core::notices::Notice;
using core::notices::NoticeAction;
using core::notices::NoticeKind;
using State = engine::CoreStatus::State;

// Stands in for the application with plain fields that a test sets before a retry. The defaults,
// TUN off and engine stopped, let a retry through to the restore.
class RecoveryApp final : public RecoveryMediator {
 public:
  bool tun_enabled() override { return tun; }
  State engine_state() override { return engine; }
  void refresh_status_menu() override { ++menu_refreshes; }
  bool tun = false;
  State engine = State::Stopped;
  int menu_refreshes = 0;
};

// Runs retries against a controller whose journal path lies in a fresh temporary directory, so no
// journal exists unless a test writes one.
class RecoveryTest : public ::testing::Test {
 protected:
  // The expected texts are English, so the language is set before each test; the destructor leaves
  // "zh" for whatever runs next.
  RecoveryTest() { set_message_language("en"); }
  ~RecoveryTest() override {
    set_message_language("zh");
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string push(NoticeKind kind, const std::string& source, std::vector<NoticeAction> actions) {
    Notice n = core::notices::new_notice(kind, "x.code", source);
    n.actions = std::move(actions);
    std::lock_guard lock(center_.mu);
    return core::notices::notice_store_push(center_, std::move(n));
  }
  Notice notice(const std::string& id) {
    std::lock_guard lock(center_.mu);
    for (const Notice& n : center_.notices)
      if (n.id == id) return n;
    ADD_FAILURE() << "no notice " << id;
    return {};
  }
  // EXPECT_FALSE does not stop the test, so the result is checked again before error() is read,
  // which is undefined on a success.
  std::string retry_error(const std::string& id) {
    auto r = retry_system_proxy_recovery(ctx_, id);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : localized(r.error());
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted())
      if (e.event == "sysproxy://status") out.push_back(e.payload);
    return out;
  }

  // mkdtemp replaces the X's in place, so the template must be a writable array; the returned
  // pointer is copied into the path before the array goes away.
  static std::filesystem::path make_dir() {
    char tmpl[] = "/tmp/velmoran-recovery-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  // The order of these members matters: state_ takes its path from dir_, and ctx_ dereferences
  // state_ while it is being initialised.
  std::filesystem::path dir_ = make_dir();
  std::unique_ptr<SysproxyController> state_ = std::make_unique<SysproxyController>(dir_ / "sysproxy-journal.json");
  core::notices::Notifications center_;
  platform::HeadlessShell shell_;
  state::AppPhase phase_;
  RecoveryApp app_;
  RecoveryContext ctx_{*state_, center_, shell_, phase_, app_};
  // The same actions in the same order as publish_tun_notice attaches, so a published failure can
  // be compared with it directly.
  const std::vector<NoticeAction> retryable_{NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
};

// Each notice fails a different check: the success is no open problem, "missing" has no match,
// no_action lacks the retry action, and foreign has the action but an unknown source. The fourth
// is valid, so only the application's state can refuse it.
TEST_F(RecoveryTest, RefusalsChangeNothing) {
  const std::string success = push(NoticeKind::Success, "ok-source", retryable_);
  const std::string no_action = push(NoticeKind::Error, "sysproxy-core-recovery-x", {NoticeAction::Logs});
  const std::string foreign = push(NoticeKind::Error, "rule-sets", retryable_);
  const std::string recovery = push(NoticeKind::Error, "sysproxy-core-recovery", retryable_);
  EXPECT_EQ(retry_error(success), "System proxy recovery notification is no longer active");
  EXPECT_EQ(retry_error("missing"), "System proxy recovery notification is no longer active");
  EXPECT_EQ(retry_error(no_action), "This notification does not support retrying system proxy recovery");
  EXPECT_EQ(retry_error(foreign), "This notification does not support retrying system proxy recovery");
  // The exit check comes before the notice lookup, so even a retryable notice gets the exit text.
  ASSERT_TRUE(phase_.begin_exit());
  EXPECT_EQ(retry_error(recovery), "Application is preparing to exit; retry after canceling exit");
  phase_.cancel_exit();
  app_.tun = true;
  EXPECT_EQ(retry_error(recovery), "TUN is active; turn off TUN before restoring system proxy");
  app_.tun = false;
  app_.engine = State::Starting;
  EXPECT_EQ(retry_error(recovery), "Core is starting; try again shortly");
  // Each refusal returned before the status event and the menu refresh, and the valid notice is
  // still open for a later retry.
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(app_.menu_refreshes, 0);
  EXPECT_FALSE(notice(recovery).resolved_at);
}

TEST_F(RecoveryTest, RecoversOrFindsTheProblemGone) {
  // The engine runs again: the system-proxy problem is gone, nothing is restored.
  app_.engine = State::Running;
  const std::string recovery = push(NoticeKind::Error, "sysproxy-core-recovery", retryable_);
  {
    std::lock_guard lock(center_.mu);
    core::notices::dismiss_notice(center_, recovery);  // a dismissed problem is still open
  }
  EXPECT_TRUE(retry_system_proxy_recovery(ctx_, recovery).has_value());
  EXPECT_TRUE(notice(recovery).resolved_at);
  EXPECT_TRUE(statuses().empty());

  // Engine stopped: the user's settings come back (no journal: nothing to put back), the status
  // goes out and the notices of the source are resolved.
  app_.engine = State::Stopped;
  // A new notice is needed, since the first is resolved by now. With a TUN source and a stopped
  // engine both restores run, and each finds nothing to do.
  const std::string again = push(NoticeKind::Warning, "tun-switch", retryable_);
  EXPECT_TRUE(retry_system_proxy_recovery(ctx_, again).has_value());
  EXPECT_TRUE(notice(again).resolved_at);
  // Exactly one event: the earlier retry returned as soon as it saw the engine running, before any
  // status was sent.
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"enabled":false,"port":0})"});
  EXPECT_EQ(app_.menu_refreshes, 1);

  // Engine up, system proxy on and settings set aside by TUN: refused inside the restore, which
  // reports like a failed restore.
  app_.engine = State::Running;
  state_->set_enabled_port(7890);
  // The file only has to exist: the enabled port is tested before a restore would read its
  // content.
  std::ofstream(dir_ / "tun-proxy-journal.json") << "{}";
  const std::string health = push(NoticeKind::Warning, "tun-health", retryable_);
  const std::string busy = "System proxy is currently in use; disable it before restoring pre-TUN settings";
  EXPECT_EQ(retry_error(health), busy);
  // The second event shows that the status goes out before the failure is returned.
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(statuses()[1], R"({"enabled":true,"port":7890})");
  // Taken only now because push, notice and the retry itself lock the same mutex; the checks below
  // read the list directly.
  std::lock_guard lock(center_.mu);
  const Notice& failed = center_.notices.front();
  EXPECT_EQ(failed.kind, NoticeKind::Error);
  EXPECT_EQ(failed.code, "sysproxy.restoreFailed");
  EXPECT_EQ(failed.source, "tun-health");
  EXPECT_EQ(failed.details, busy);
  EXPECT_EQ(failed.actions, retryable_);
}

// The action against the networksetup stand-in: what a crash or TUN left behind comes back.
class RecoveryOnServices : public testing::StandinTest {
 protected:
  // Wi-Fi starts with a web proxy and LAN with none, so a restore has to bring back a setting as
  // well as an absence. The snapshots are taken before any test changes the services.
  void SetUp() override {
    StandinTest::SetUp();
    services(nlohmann::json::array({testing::service("Wi-Fi", "en0", {{"web", testing::endpoint("proxy.corp", 3128)}}),
                                    testing::service("LAN", "en1")}));
    original_ = {snapshot("Wi-Fi"), snapshot("LAN")};
  }
  std::string push(const std::string& source) {
    Notice n = core::notices::new_notice(NoticeKind::Error, "sysproxy.restoreFailed", source);
    n.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
    std::lock_guard lock(center_.mu);
    return core::notices::notice_store_push(center_, std::move(n));
  }
  // An unknown id also answers false, so a true result proves that the notice exists and is
  // resolved.
  bool resolved(const std::string& id) {
    std::lock_guard lock(center_.mu);
    for (const Notice& n : center_.notices)
      if (n.id == id) return n.resolved_at.has_value();
    return false;
  }
  std::vector<ServiceSnapshot> now() { return {snapshot("Wi-Fi"), snapshot("LAN")}; }

  core::notices::Notifications center_;
  platform::HeadlessShell shell_;
  state::AppPhase phase_;
  RecoveryApp app_;
  // controller_ is dereferenced while the fixture is being constructed, before SetUp runs, so the
  // base class must already hold it by then.
  RecoveryContext ctx_{*controller_, center_, shell_, phase_, app_};
  std::vector<ServiceSnapshot> original_;
};

// The engine stays at its default, Stopped. With a running engine this source would only resolve
// the notice and leave the services as they are.
TEST_F(RecoveryOnServices, PutsBackWhatACrashedEngineLeft) {
  ASSERT_TRUE(enable_system_proxy(*controller_, 7890));
  const std::string id = push("sysproxy-core-recovery");
  ASSERT_TRUE(retry_system_proxy_recovery(ctx_, id));
  EXPECT_EQ(now(), original_);
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(resolved(id));

  // A journal that is not ours: the failure is published again, retryable, and nothing changes.
  write(journal(), "{}");
  // The first notice is resolved and would be refused as gone, so the second attempt needs one of
  // its own.
  const std::string again = push("sysproxy-core-recovery");
  EXPECT_FALSE(retry_system_proxy_recovery(ctx_, again));
  // The restore stops at a file that exists but does not parse, before it reads any service, and
  // leaves the file in place.
  EXPECT_EQ(testing::slurp(journal()), "{}");
  std::lock_guard lock(center_.mu);
  // The front entry is the notice published by the failed retry, not the one pushed above, which
  // has no details.
  EXPECT_EQ(center_.notices.front().details,
            "System proxy recovery journal could not be read; existing proxy settings left intact");
  EXPECT_EQ(center_.notices.front().actions,
            (std::vector<NoticeAction>{NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics}));
}

TEST_F(RecoveryOnServices, PutsBackWhatTUNSetAside) {
  // Suspending writes the TUN journal but no system-proxy journal, so the first restore has
  // nothing to do and the second brings the settings back.
  ASSERT_TRUE(suspend_system_proxy_for_tun(*controller_));
  // Without this check the comparison after the retry would also pass if the suspension had
  // changed nothing.
  EXPECT_NE(now(), original_);
  const std::string id = push("tun-switch");
  ASSERT_TRUE(retry_system_proxy_recovery(ctx_, id));
  EXPECT_EQ(now(), original_);
  EXPECT_FALSE(exists(tun_journal()));
  EXPECT_TRUE(resolved(id));
}

}  // namespace
}  // namespace velmoran::app::sysproxy
