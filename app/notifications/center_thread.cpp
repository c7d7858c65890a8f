#include "app/notifications/center_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/window/main_window.h"

namespace velmoran::app::notifications {

namespace {

using core::notices::active_notices;
using core::notices::build_notice_snapshot;
using core::notices::NoticeSnapshot;
using window::kMainWindowLabel;

// Visible and not minimized; a failed visibility query counts as not visible, a failed
// minimized query as not minimized.
bool main_window_in_view(platform::WindowHost& windows) {
  if (!windows.has_window(kMainWindowLabel)) return false;
  auto visible = windows.window_visible(kMainWindowLabel);
  if (!visible || !*visible) return false;
  auto minimized = windows.window_minimized(kMainWindowLabel);
  return !(minimized && *minimized);
}

bool window_visible(platform::WindowHost& windows, const std::string& label) {
  auto v = windows.window_visible(label);
  return v && *v;
}

// The UI language of the system notification: English only for exactly "en"; Chinese while the
// application state is not there (no stored language).
core::Language system_notification_language(Mediator& app) {
  return app.ui_language() == "en" ? core::Language::English : core::Language::Chinese;
}

// The snapshot, serialized once, to the one window with that label (nothing when it is gone).
void emit_snapshot(platform::EventEmitter& events, const std::string& label, const NoticeSnapshot& snapshot) {
  (void)events.emit_to(label, ipc::events::kAppNotifications, core::notices::notice_snapshot_json(snapshot));
}

void overlay_failed(Notifications& center, const std::string& error) {
  platform::log::warn("notification overlay: {}", error);
  center.overlay_retry_at.store(center.clock.unix_ms() + kOverlayRetryMs);
}

}  // namespace

platform::WindowSpec overlay_window_spec() {
  platform::WindowSpec spec;
  spec.label = kOverlayLabel;
  spec.url = "index.html?notifications=1";
  spec.title = "Velmoran Notifications";
  spec.width = kOverlayMaxWidth;
  spec.height = kOverlayHeight;
  spec.resizable = false;
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.focusable = false;
  spec.shadow = false;
  return spec;
}

void start_notification_center(Context& ctx, NativeNotifier& notifier) {
  platform::background_threads().spawn(
      [&ctx, &notifier](std::stop_token stop) { notification_center_loop(ctx, notifier, stop); });
}

namespace {

// Whether the windows need ticks while nothing changes: toasts are up (they count down, and the
// system notification and the overlay follow the main window), or the last tick still saw some.
bool ticks_needed(Notifications& center) {
  std::lock_guard lock(center.mu);
  return !active_notices(center).empty() || center.revision != center.emitted_revision;
}

// Sleeps for `d` on the clock; a change of the notices or the stop request wakes it early.
void sleep_until_change(platform::Clock& clock, Notifications& center, platform::Clock::Duration d,
                        std::stop_token stop) {
  std::stop_source wake;
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  std::stop_callback on_change(center.next_change(), [&wake] { wake.request_stop(); });
  clock.sleep_for(d, wake.get_token());
}

}  // namespace

void notification_center_loop(Context& ctx, NativeNotifier& notifier, std::stop_token stop) {
  platform::Clock& clock = ctx.clock;
  Notifications* center = &ctx.center;
  auto reference = clock.monotonic();
  bool was_busy = true;  // the first tick comes after one period
  while (!stop.stop_requested()) {
    // While toasts are up the tick comes every period; otherwise the thread sleeps until something
    // changes (a tick after the last toast went lets the windows and the system notification see it).
    const bool busy = ticks_needed(*center);
    sleep_until_change(clock, *center, busy || was_busy ? kTickPeriod : kIdleWait, stop);
    if (stop.stop_requested()) return;
    // At most one tick waits on the main thread; the time that passes meanwhile goes to the next.
    if (center->tick_pending.exchange(true)) continue;
    // Nothing counted down while the thread slept idle: the toasts that woke it lose no time.
    const std::uint64_t elapsed = busy || was_busy ? core::notices::tick_elapsed_ms(reference, clock.monotonic()) : 0;
    was_busy = busy;
    reference = clock.monotonic();
    auto scheduled =
        ctx.main.dispatch_main([&ctx, &notifier, elapsed] { notification_center_tick(ctx, notifier, elapsed); });
    if (!scheduled) {
      center->tick_pending.store(false);
      return;
    }
  }
}

void notification_center_tick(Context& ctx, NativeNotifier& notifier, std::uint64_t elapsed_ms) {
  Notifications* center = &ctx.center;
  platform::WindowHost& app = ctx.windows;
  const bool in_view = main_window_in_view(app);
  bool counted = false;
  bool native_failed = false;

  if (!in_view) {
    std::vector<Notice> active;
    {
      std::lock_guard lock(center->mu);
      if (center->toast_host == kOverlayLabel) {
        core::notices::expire_toasts(*center, elapsed_ms);
        counted = true;
      }
      active = active_notices(*center);
    }
    const NativeStep native =
        notifier.step(active, [&ctx] { return system_notification_language(ctx.app); }, center->clock.uptime());
    // While a notification is on its way the overlay stays as it is: shown when the service had
    // refused the toasts it shows, hidden otherwise (a first attempt, or toasts the user closed).
    native_failed =
        native == NativeStep::Refused || (native == NativeStep::Awaiting && window_visible(app, kOverlayLabel));
  }

  NoticeSnapshot snapshot;
  bool changed = false;
  std::string host, old_host;
  {
    std::lock_guard lock(center->mu);
    const std::size_t shown = active_notices(*center).size();
    std::string candidate;
    if (in_view) {
      if (center->ready_windows.contains(kMainWindowLabel)) candidate = kMainWindowLabel;
    } else if (native_failed && shown > 0) {
      if (center->ready_windows.contains(kOverlayLabel)) candidate = kOverlayLabel;
    }
    old_host = center->toast_host;
    if (candidate != center->toast_host) {
      // A new host starts with every countdown running; it is skipped in this tick.
      center->toast_host = candidate;
      for (Notice& n : center->notices) n.paused = false;
      ++center->revision;
    } else if (!counted) {
      core::notices::expire_toasts(*center, elapsed_ms);
    }
    snapshot = build_notice_snapshot(*center);
    changed = center->revision != center->emitted_revision;
    center->emitted_revision = center->revision;
    host = center->toast_host;
  }

  // The overlay is built when the system notification failed and there is something to show.
  if (native_failed && !in_view && !snapshot.active.empty() && !app.has_window(kOverlayLabel) &&
      center->clock.unix_ms() >= center->overlay_retry_at.load() && !center->overlay_opening.exchange(true)) {
    try {
      if (!platform::background_threads().spawn([&ctx](std::stop_token) { open_notification_window(ctx); }))
        center->overlay_opening.store(false);
    } catch (const std::system_error& e) {
      center->overlay_opening.store(false);
      overlay_failed(*center, e.what());
    }
  }

  if (app.has_window(kOverlayLabel)) {
    if (host == kOverlayLabel && !snapshot.active.empty()) {
      if (!window_visible(app, kOverlayLabel)) {
        place_notification_window(app);
        (void)app.show_window_inactive(kOverlayLabel);
      }
    } else if (window_visible(app, kOverlayLabel)) {
      (void)app.hide_window(kOverlayLabel);
    }
  }

  if (changed) {
    if (host == kMainWindowLabel)
      emit_snapshot(ctx.events, kMainWindowLabel, snapshot);
    else if (host == kOverlayLabel || old_host == kOverlayLabel)
      emit_snapshot(ctx.events, kOverlayLabel, snapshot);
  }
  center->tick_pending.store(false);
}

void open_notification_window(Context& ctx) {
  Notifications* center = &ctx.center;
  platform::WindowHost& windows = ctx.windows;
  // Windows are built on the main thread only; this thread waits for its answer. The window stays
  // hidden until a tick finds its page ready and the toasts moved to it.
  auto built = run_on_main_thread(ctx.main, [&windows]() -> std::expected<void, std::string> {
    if (windows.has_window(kOverlayLabel)) return {};
    auto r = windows.create_window(overlay_window_spec());
    if (r) place_notification_window(windows);
    return r;
  });
  if (!built) overlay_failed(*center, localized(built.error()));
  center->overlay_opening.store(false);
}

void place_notification_window(platform::WindowHost& app) {
  auto monitor = app.pointer_monitor();
  if (!monitor) monitor = app.primary_monitor();
  if (!monitor) return;
  const double scale = monitor->scale > 0 ? monitor->scale : 1;
  const double width = std::min(std::max(monitor->width / scale - 32, kOverlayMinWidth), kOverlayMaxWidth);
  (void)app.set_window_size(kOverlayLabel, width, kOverlayHeight);
  const double x = monitor->x + std::trunc((monitor->width - scale * width) * 0.5);
  const double y = monitor->y + std::trunc(scale * 16);
  (void)app.set_window_position(kOverlayLabel, x, y);
}

void notices_window_event(Context& ctx, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  Notifications& center = ctx.center;
  // A window that closes or goes may move the toasts elsewhere: the next tick comes now.
  struct Tell {
    Notifications& center;
    ~Tell() { center.changed(); }
  } tell{center};
  if (event.kind == Kind::Destroyed) {
    std::lock_guard lock(center.mu);
    center.ready_windows.erase(event.label);
    return;
  }
  if (event.kind != Kind::CloseRequested) return;
  if (event.label == kOverlayLabel) {
    // Closing the overlay only hides it, and the toasts it showed are dismissed.
    event.prevent_close();
    {
      std::lock_guard lock(center.mu);
      core::notices::dismiss_shown_toasts(center);
    }
    (void)ctx.windows.hide_window(kOverlayLabel);
    return;
  }
  if (event.label == kMainWindowLabel) {
    // The close button never closes the main window itself.
    event.prevent_close();
    if (ctx.app.lightweight_close())
      ctx.app.enter_lightweight_mode();
    else
      (void)ctx.windows.hide_window(kMainWindowLabel);
  }
}

}  // namespace velmoran::app::notifications
