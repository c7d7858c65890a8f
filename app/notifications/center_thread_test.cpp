// test-label: notices
#include "app/notifications/center_thread.h"

#include <chrono>
#include <condition_variable>

#include "app/notifications/test_support.h"
#include "core/notices/publish.h"

namespace velmoran::app::notifications::test_support {
namespace {

using core::notices::new_notice;
using core::notices::NoticeKind;
using platform::MonitorInfo;

class CenterThreadTest : public NoticeCenterTest {
 protected:
  // One tick, then the system notification it handed on is answered, so the next tick reads it.
  void tick(std::uint64_t elapsed = 250) {
    notification_center_tick(ctx_, notifier_, elapsed);
    ASSERT_TRUE(notifier_.wait_idle(10s));
    settle();
  }
  void ready(const std::string& label) { ASSERT_TRUE(call("notification_snapshot", "{}", label).ok); }
  std::string host() {
    std::lock_guard lock(center().mu);
    return center().toast_host;
  }
  std::vector<json> snapshots_to(const std::string& label) {
    std::vector<json> out;
    for (auto& e : emitted("app://notifications"))
      if (e.window == label) out.push_back(json::parse(e.payload));
    return out;
  }
  int attempts() {
    std::lock_guard lock(poster_->mu);
    return poster_->attempts;
  }
  // Main window minimized, the service refusing, and the overlay showing the toasts.
  void overlay_showing() {
    create_main_window();
    ready("main");
    shell_.set_minimized("main", true);
    poster_->refuse = true;
    tick();  // the refusal is read at the next tick
    tick();
    ASSERT_TRUE(shell_.has_window("notifications"));
    ready("notifications");
    tick();
    ASSERT_EQ(host(), "notifications");
    ASSERT_TRUE(shell_.window("notifications")->visible);
  }

  std::shared_ptr<FakePoster> poster_ = std::make_shared<FakePoster>();
  NativeNotifier notifier_{poster_};
};

TEST_F(CenterThreadTest, LoopTicksEveryQuarterSecondAndToastsExpireOnTheMainWindow) {
  create_main_window();
  ready("main");
  const std::string id = push(new_notice(NoticeKind::Success, "done", "op"));  // 3000 ms
  std::stop_source stop;
  std::thread loop([&] { notification_center_loop(ctx_, notifier_, stop.get_token()); });
  // One period passes; the tick the loop scheduled runs on the main thread.
  auto period = [&](std::chrono::nanoseconds d = 250ms) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
    clock_.advance(d);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shell_.drain_main() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };

  // The snapshot the page fetched woke the loop at once: that tick makes the main window the host
  // and counts nothing.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  ASSERT_EQ(shell_.drain_main(), 1);
  EXPECT_EQ(host(), "main");
  ASSERT_EQ(snapshots_to("main").size(), 1u);
  EXPECT_EQ(snapshots_to("main")[0]["active"][0]["id"], id);
  for (int i = 0; i < 11; ++i) period();
  EXPECT_FALSE(notice(id).dismissed);
  EXPECT_EQ(snapshots_to("main").size(), 1u);
  EXPECT_EQ(*notice(id).remaining, 250u);
  period();
  EXPECT_TRUE(notice(id).dismissed);
  EXPECT_TRUE(snapshots_to("main").back()["active"].empty());
  EXPECT_TRUE(snapshots_to("notifications").empty());

  // After an hour of sleep the toasts lose one second, not an hour.
  const std::string info = push(new_notice(NoticeKind::Info, "hint", "other"));  // 5000 ms
  period(1h);
  EXPECT_EQ(*notice(info).remaining, 4000u);

  stop.request_stop();
  clock_.advance(250ms);
  loop.join();
}

TEST_F(CenterThreadTest, LoopSleepsWhileNothingIsUpAndWakesAtOnceForAChange) {
  create_main_window();
  ready("main");
  std::stop_source stop;
  std::thread loop([&] { notification_center_loop(ctx_, notifier_, stop.get_token()); });
  auto next_tick = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shell_.drain_main() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  // How long the loop sleeps, once it sleeps.
  auto sleep_left = [&]() -> platform::Clock::Duration {
    EXPECT_TRUE(clock_.wait_for_sleepers(1, 10s));
    return clock_.next_wake().value_or(platform::Clock::Duration::zero()) - clock_.monotonic();
  };
  // Ticks come every period while anything is up, and one more after that; then the thread sleeps
  // until something changes.
  auto run_until_idle = [&] {
    for (int i = 0; i < 40; ++i) {
      const auto left = sleep_left();
      shell_.drain_main();  // a tick the loop scheduled before it went to sleep
      if (left > kTickPeriod) break;
      clock_.advance(left);
      next_tick();
    }
    EXPECT_EQ(sleep_left(), platform::Clock::Duration(kIdleWait));
  };
  run_until_idle();
  ASSERT_EQ(host(), "main");
  clock_.advance(30min);
  EXPECT_EQ(sleep_left(), platform::Clock::Duration(kIdleWait - 30min));
  EXPECT_EQ(shell_.drain_main(), 0);

  // A notice wakes the thread without the clock moving; the toast loses no time to the idle sleep,
  // and from then on the tick comes every period until it is gone.
  Publisher(&center()).publish(new_notice(NoticeKind::Success, "done", "op"));
  next_tick();
  const std::string id = [&] {
    std::lock_guard lock(center().mu);
    return center().notices.front().id;
  }();
  EXPECT_EQ(*notice(id).remaining, 3000u);
  ASSERT_EQ(snapshots_to("main").back()["active"][0]["id"], id);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(sleep_left(), platform::Clock::Duration(kTickPeriod));
    clock_.advance(kTickPeriod);
    next_tick();
  }
  EXPECT_TRUE(notice(id).dismissed);
  run_until_idle();

  // A command from a page wakes it too.
  const auto before = snapshots_to("main").size();
  ASSERT_TRUE(call("notification_mark_read", "{}", "main").ok);
  next_tick();
  EXPECT_EQ(snapshots_to("main").size(), before + 1);

  stop.request_stop();
  loop.join();
}

TEST_F(CenterThreadTest, PausedToastKeepsItsTime) {
  create_main_window();
  ready("main");
  const std::string id = push(new_notice(NoticeKind::Success, "done", "op"));
  tick();
  ASSERT_EQ(call("notification_pause", json({{"id", id}, {"paused", true}}).dump(), "main").json, "null");
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_FALSE(notice(id).dismissed);
  EXPECT_EQ(*notice(id).remaining, 3000u);
  ASSERT_EQ(call("notification_pause", json({{"id", id}, {"paused", false}}).dump(), "main").json, "null");
  for (int i = 0; i < 12; ++i) tick();
  EXPECT_TRUE(notice(id).dismissed);
}

TEST_F(CenterThreadTest, SystemNotificationWhileTheMainWindowIsAway) {
  app_.lang = "en";
  create_main_window();
  ready("main");
  shell_.set_minimized("main", true);

  push(new_notice(NoticeKind::Info, "a", "one"));
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_EQ(poster_->posted.size(), 1u);
  EXPECT_EQ(poster_->posted[0].title, "New Velmoran notifications");
  EXPECT_EQ(poster_->posted[0].body, "Open Velmoran to view details");
  EXPECT_FALSE(poster_->posted[0].sound);
  EXPECT_FALSE(shell_.has_window("notifications"));  // the service took it: no overlay
  EXPECT_EQ(host(), "");

  // A repeat that keeps its stamp announces nothing; an error among the toasts rings.
  push(new_notice(NoticeKind::Info, "a", "one"));
  tick();
  EXPECT_EQ(poster_->posted.size(), 1u);
  const std::string error = push(new_notice(NoticeKind::Error, "b", "two"));
  tick();
  ASSERT_EQ(poster_->posted.size(), 2u);
  EXPECT_EQ(poster_->posted[1].sound, std::optional<std::string>(kDefaultSoundName));

  // Back in view, new toasts are shown there; minimized again, only those never announced post.
  shell_.set_minimized("main", false);
  tick();
  EXPECT_EQ(host(), "main");
  shell_.set_minimized("main", true);
  tick();
  EXPECT_EQ(poster_->posted.size(), 2u);
  shell_.set_minimized("main", false);
  app_.lang = "en-US";  // anything but exactly "en" speaks Chinese
  push(new_notice(NoticeKind::Warning, "c", "three"));
  tick();
  shell_.set_minimized("main", true);
  tick();
  ASSERT_EQ(poster_->posted.size(), 3u);
  EXPECT_EQ(poster_->posted[2].title, "Velmoran 有新通知");
  EXPECT_EQ(poster_->posted[2].body, "打开 Velmoran 查看详情");

  // Nothing left to show forgets the last announcement; the same toast later is announced again.
  ASSERT_EQ(call("notification_mark_read", R"({"id":null})").json, "null");
  std::vector<Notice> shown;
  {
    std::lock_guard lock(center().mu);
    for (Notice& n : center().notices) n.dismissed = true;
    center().notices.front().dismissed = false;
    shown = core::notices::active_notices(center());
    center().notices.front().dismissed = true;
  }
  tick();
  EXPECT_FALSE(notifier_.last_signature());
  EXPECT_EQ(notifier_.step(shown, [] { return core::Language::English; }, clock_.monotonic()), NativeStep::Awaiting);
  ASSERT_TRUE(notifier_.wait_idle(10s));
  EXPECT_EQ(poster_->posted.size(), 4u);
}

TEST_F(CenterThreadTest, RefusedNotificationFallsBackToTheOverlayAndBacksOff) {
  shell_.set_monitors(MonitorInfo{0, 0, 2000, 1200, 2}, std::nullopt);
  create_main_window();
  ready("main");
  shell_.set_minimized("main", true);
  poster_->refuse = true;
  const std::string error = push(new_notice(NoticeKind::Error, "e", "failing"));

  tick();
  EXPECT_EQ(attempts(), 1);
  EXPECT_FALSE(shell_.has_window("notifications"));  // the refusal is read at the next tick
  tick();
  EXPECT_EQ(attempts(), 1);
  auto overlay = shell_.window("notifications");
  ASSERT_TRUE(overlay);  // built on the main thread, hidden until its page is ready
  EXPECT_FALSE(overlay->visible);
  const auto& spec = overlay->spec;
  EXPECT_EQ(spec.url, "index.html?notifications=1");
  EXPECT_EQ(spec.title, "Velmoran Notifications");
  EXPECT_FALSE(spec.resizable || spec.decorations || spec.focusable || spec.shadow);
  EXPECT_TRUE(spec.transparent && spec.always_on_top);
  // Centred at the top of the monitor under the pointer, 16 points below its edge.
  EXPECT_EQ(spec.width, 472);
  EXPECT_EQ(spec.height, 480);
  EXPECT_EQ(overlay->x, 528);
  EXPECT_EQ(overlay->y, 32);
  EXPECT_EQ(host(), "");

  ready("notifications");
  tick();
  EXPECT_EQ(attempts(), 1);  // refused a moment ago: not asked again yet
  EXPECT_EQ(host(), "notifications");
  overlay = shell_.window("notifications");
  EXPECT_TRUE(overlay->visible);
  EXPECT_EQ(overlay->inactive_raises, 1);
  ASSERT_FALSE(snapshots_to("notifications").empty());
  EXPECT_EQ(snapshots_to("notifications").back()["active"][0]["id"], error);

  // A minute of ticks asks the refusing service a handful of times, not 240.
  for (int i = 0; i < 240; ++i) {
    clock_.advance(250ms);
    tick();
  }
  EXPECT_GE(attempts(), 5);
  EXPECT_LE(attempts(), 8);
  EXPECT_TRUE(shell_.window("notifications")->visible);
  EXPECT_EQ(shell_.window("notifications")->inactive_raises, 1);

  // The service takes notifications again: the overlay stays while the notification is on its
  // way, then steps back and gets its last snapshot.
  poster_->refuse = false;
  clock_.advance(60s);
  tick();
  EXPECT_EQ(poster_->posted.size(), 1u);
  EXPECT_EQ(host(), "notifications");
  EXPECT_TRUE(shell_.window("notifications")->visible);
  tick();
  EXPECT_EQ(host(), "");
  EXPECT_FALSE(shell_.window("notifications")->visible);
  EXPECT_EQ(snapshots_to("notifications").back()["revision"], revision());
}

TEST_F(CenterThreadTest, ToastsGoneHideTheOverlay) {
  const std::string id = push(new_notice(NoticeKind::Error, "e", "failing"));
  overlay_showing();
  ASSERT_EQ(call("notification_dismiss", json({{"id", id}}).dump(), "notifications").json, "null");
  tick();
  EXPECT_FALSE(shell_.window("notifications")->visible);
  EXPECT_EQ(host(), "");
  EXPECT_TRUE(snapshots_to("notifications").back()["active"].empty());
}

TEST_F(CenterThreadTest, ClosingTheOverlayDismissesExactlyTheToastsItShowed) {
  const std::string warning = push(new_notice(NoticeKind::Warning, "w", "w"));
  const std::string e1 = push(new_notice(NoticeKind::Error, "e", "e1"));
  const std::string e2 = push(new_notice(NoticeKind::Error, "e", "e2"));
  overlay_showing();
  const auto before = revision();
  EXPECT_TRUE(shell_.request_close("notifications"));  // kept, only hidden
  EXPECT_FALSE(shell_.window("notifications")->visible);
  EXPECT_TRUE(notice(e1).dismissed && notice(e2).dismissed);
  EXPECT_FALSE(notice(warning).dismissed);
  EXPECT_EQ(revision(), before + 1);

  // The warning is announced next; the service takes it, so the overlay stays hidden.
  poster_->refuse = false;
  clock_.advance(60s);
  tick();
  ASSERT_EQ(poster_->posted.size(), 1u);
  EXPECT_FALSE(shell_.window("notifications")->visible);
}

TEST_F(CenterThreadTest, MainWindowBackInViewTakesTheToasts) {
  const std::string id = push(new_notice(NoticeKind::Error, "e", "failing"));
  overlay_showing();
  ASSERT_EQ(call("notification_pause", json({{"id", id}, {"paused", true}}).dump(), "notifications").json, "null");
  const auto before = revision();
  shell_.set_minimized("main", false);
  tick();
  EXPECT_EQ(host(), "main");
  EXPECT_FALSE(notice(id).paused);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_FALSE(shell_.window("notifications")->visible);
  ASSERT_EQ(snapshots_to("main").size(), 1u);
  EXPECT_EQ(snapshots_to("main")[0]["revision"], revision());
}

TEST_F(CenterThreadTest, FailedOverlayIsLoggedAndTriedAgainAfterFiveSeconds) {
  create_main_window();
  shell_.set_minimized("main", true);
  poster_->refuse = true;
  push(new_notice(NoticeKind::Error, "e", "failing"));
  shell_.fail_next_window("no display");
  testing::internal::CaptureStderr();
  tick();
  tick();  // the refusal is read: the overlay is tried and fails
  for (int i = 0; i < 19; ++i) {
    clock_.advance(250ms);
    tick();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[velmoran] notification overlay: no display\n");
  EXPECT_FALSE(shell_.has_window("notifications"));
  clock_.advance(250ms);
  tick();
  EXPECT_TRUE(shell_.has_window("notifications"));
}

// A notification service that takes its time: post() waits until the test releases it (or, so that
// a regression fails instead of hanging, until a long limit runs out) and answers as told then.
class BlockingPoster final : public NativePoster {
 public:
  std::expected<void, std::string> post(const NativeNotification&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    threads_.push_back(std::this_thread::get_id());
    blocked_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [this] { return released_ > 0; });
    if (released_ > 0) --released_;
    blocked_ = false;
    if (refuse_) return std::unexpected("the notification service refused");
    return {};
  }
  // Lets one waiting post() answer: refused or accepted.
  void release(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
    ++released_;
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  bool blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  bool blocked_ = false;
  bool refuse_ = false;
  std::vector<std::thread::id> threads_;
};

class BlockingPosterTest : public NoticeCenterTest {
 protected:
  ~BlockingPosterTest() override {
    // Nothing left waiting when the notifier's worker is joined.
    for (int i = 0; i < 4; ++i) poster_->release(false);
  }
  std::shared_ptr<BlockingPoster> poster_ = std::make_shared<BlockingPoster>();
  NativeNotifier notifier_{poster_};
};

TEST_F(BlockingPosterTest, AHangingServiceDoesNotHoldTheTick) {
  create_main_window();
  ASSERT_TRUE(call("notification_snapshot", "{}", "main").ok);
  shell_.set_minimized("main", true);
  push(new_notice(NoticeKind::Error, "e", "failing"));

  // The tick hands the notification to the worker and returns while the service still holds it.
  notification_center_tick(ctx_, notifier_, 250);
  ASSERT_TRUE(poster_->wait_entered(1));
  EXPECT_TRUE(poster_->blocked());
  EXPECT_NE(poster_->threads()[0], std::this_thread::get_id());

  // The main thread keeps ticking: one notification at a time, no overlay before an answer, and a
  // new toast meanwhile waits for the service to answer the first.
  push(new_notice(NoticeKind::Warning, "w", "other"));
  for (int i = 0; i < 8; ++i) {
    clock_.advance(250ms);
    notification_center_tick(ctx_, notifier_, 250);
    shell_.drain_main();
  }
  EXPECT_TRUE(poster_->blocked());
  EXPECT_EQ(poster_->entered(), 1);
  EXPECT_FALSE(shell_.has_window("notifications"));

  // The refusal reaches the next tick, which brings up the overlay; the toasts that changed are
  // announced again once the first wait ran out.
  poster_->release(true);
  ASSERT_TRUE(notifier_.wait_idle(10s));
  notification_center_tick(ctx_, notifier_, 250);
  settle();
  EXPECT_TRUE(shell_.has_window("notifications"));
  EXPECT_EQ(poster_->entered(), 1);
  clock_.advance(1s);
  notification_center_tick(ctx_, notifier_, 250);
  ASSERT_TRUE(poster_->wait_entered(2));
  EXPECT_NE(poster_->threads()[1], std::this_thread::get_id());
}

TEST_F(BlockingPosterTest, ToastsGoneWhilePostingAreAnnouncedAgain) {
  const Notice shown = [this] {
    push(new_notice(NoticeKind::Info, "a", "one"));
    std::lock_guard lock(center().mu);
    return center().notices.front();
  }();
  const auto english = [] { return core::Language::English; };
  EXPECT_EQ(notifier_.step({shown}, english, clock_.monotonic()), NativeStep::Awaiting);
  ASSERT_TRUE(poster_->wait_entered(1));
  // Every toast went before the service answered: the accepted notification is not remembered.
  EXPECT_EQ(notifier_.step({}, english, clock_.monotonic()), NativeStep::Quiet);
  poster_->release(false);
  ASSERT_TRUE(notifier_.wait_idle(10s));
  EXPECT_EQ(notifier_.step({shown}, english, clock_.monotonic()), NativeStep::Awaiting);
  ASSERT_TRUE(poster_->wait_entered(2));
  poster_->release(false);
  ASSERT_TRUE(notifier_.wait_idle(10s));
  // Accepted with the toast still there: remembered, so the same toast posts nothing more.
  EXPECT_EQ(notifier_.step({shown}, english, clock_.monotonic()), NativeStep::Quiet);
  EXPECT_EQ(notifier_.last_signature(), NativeNotifier::Signature({{shown.id, shown.revision_stamp}}));
  EXPECT_EQ(poster_->entered(), 2);
}

TEST_F(CenterThreadTest, PlacementFollowsThePointerMonitor) {
  ASSERT_TRUE(shell_.create_window(overlay_window_spec()));
  struct Case {
    std::optional<MonitorInfo> pointer, primary;
    double width, x, y;
  } cases[] = {
      {MonitorInfo{100, 50, 1000, 800, 1}, MonitorInfo{0, 0, 200, 200, 1}, 472, 364, 66},
      {std::nullopt, MonitorInfo{0, 0, 200, 200, 1}, 240, -20, 16},
      {MonitorInfo{0, 0, 3000, 2000, 1.5}, std::nullopt, 472, 1146, 24},
  };
  for (const auto& c : cases) {
    shell_.set_monitors(c.pointer, c.primary);
    place_notification_window(shell_);
    auto w = shell_.window("notifications");
    EXPECT_EQ(w->spec.width, c.width);
    EXPECT_EQ(w->x, c.x);
    EXPECT_EQ(w->y, c.y);
  }
  shell_.set_monitors(std::nullopt, std::nullopt);
  ASSERT_TRUE(shell_.set_window_size("notifications", 300, 100));
  place_notification_window(shell_);
  EXPECT_EQ(shell_.window("notifications")->spec.width, 300);
}

TEST_F(CenterThreadTest, MainWindowCloseHidesOrEntersLightweightMode) {
  create_main_window();
  ready("main");
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_FALSE(shell_.window("main")->visible);
  app_.lightweight = true;
  ASSERT_TRUE(shell_.create_window(overlay_window_spec()));
  ready("notifications");
  EXPECT_FALSE(shell_.request_close("main"));
  EXPECT_FALSE(shell_.has_window("main"));
  // The notifications window stays, so the main window was not the last one going.
  EXPECT_TRUE(shell_.has_window("notifications"));
  EXPECT_FALSE(app_.stay_alive_once);
  std::lock_guard lock(center().mu);
  EXPECT_FALSE(center().ready_windows.contains("main"));  // destroyed windows are forgotten
  EXPECT_TRUE(center().ready_windows.contains("notifications"));
}

}  // namespace
}  // namespace velmoran::app::notifications::test_support
