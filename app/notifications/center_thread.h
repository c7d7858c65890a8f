#pragma once
// What makes the notice center visible. A background thread schedules ticks on the main thread:
// every 250 ms while toasts are up, and otherwise only when the notices or the windows change. The
// tick counts the shown toasts down, has a system notification posted
// while the main window is away, chooses the window that shows the toasts (the main window, the
// small overlay window "notifications", or none), shows or hides the overlay and sends the new
// snapshot as "app://notifications" to the window that needs it. Window events that concern
// notices are handled here too.
#include <cstdint>
#include <stop_token>

#include "app/notifications/center.h"
#include "app/notifications/native.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::notifications {

inline constexpr std::chrono::milliseconds kTickPeriod{250};
// The longest sleep while nothing is up and nothing changes.
inline constexpr std::chrono::hours kIdleWait{1};
inline constexpr std::uint64_t kOverlayRetryMs = 5000;
inline constexpr double kOverlayHeight = 480;
inline constexpr double kOverlayMaxWidth = 472;
inline constexpr double kOverlayMinWidth = 240;

// The overlay window as it is created: hidden, undecorated, transparent, kept above, never focused.
platform::WindowSpec overlay_window_spec();

// Starts the loop on a background thread of the process; the setup sequence calls it once, after
// it registered the Notifications state. The notifier (the system-notification poster and its
// memory) outlives the thread.
void start_notification_center(Context& ctx, NativeNotifier& notifier);

// The loop: sleeps on the context's clock (a period while toasts are up, else until the notices
// change), then schedules a tick unless the previous one still waits. Returns when the main thread
// no longer accepts tasks or `stop` is requested.
void notification_center_loop(Context& ctx, NativeNotifier& notifier, std::stop_token stop = {});

// One tick, on the main thread; `elapsed_ms` is the time the toasts on screen lose.
void notification_center_tick(Context& ctx, NativeNotifier& notifier, std::uint64_t elapsed_ms);

// The body of the short-lived thread that builds the overlay window: the window is built on the
// main thread, which this thread waits for.
void open_notification_window(Context& ctx);

// Sizes and places the overlay centred at the top of the monitor under the pointer (else the
// primary monitor); main thread; errors are dropped.
void place_notification_window(platform::WindowHost& windows);

// The handler of every window's events.
void notices_window_event(Context& ctx, const platform::WindowEvent& event);

}  // namespace velmoran::app::notifications
