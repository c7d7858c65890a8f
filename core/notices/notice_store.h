#pragma once
// The notice store: the one list of notices of the running application and the rules by which a
// notice joins it (redaction and length limits, merging with an earlier notice of the same
// operation, default display times, at most 30 toasts waiting, at most 50 notices kept) plus the
// revision counter that tells the windows something changed. The store does no input or output.
//
// Every function below that takes a Notifications& expects the caller to hold its `mu` for the
// whole call; the publishing services (publish.h) take the lock themselves.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"
#include "core/notices/notice.h"

namespace velmoran::core::notices {

// Where the store reads the time: tests and the application hand in their own clock.
struct NoticeClock {
  std::function<std::uint64_t()> unix_ms;            // wall clock in whole Unix ms; 0 before 1970
  std::function<std::chrono::nanoseconds()> uptime;  // monotonic, stops while the system sleeps
};

// The system's clocks.
NoticeClock system_notice_clock();
// Whole milliseconds since 1970 (the remainder dropped); 0 for a time before 1970.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

inline constexpr std::size_t kIdLengthLimit = 160;         // id, operationId, dedupeKey, titleKey
inline constexpr std::size_t kUndismissedLimit = 30;       // the cap acts at 31
inline constexpr std::size_t kHistoryLimit = 50;           // the trim acts above 50
inline constexpr std::size_t kActiveLimit = 2;             // toasts shown at once
inline constexpr std::chrono::seconds kRestoreWindow{10};  // undo of a clear of completed notices
inline constexpr std::uint64_t kTickElapsedLimitMs = 1000;

// The state of the notice center. One mutex guards everything but the three atomics.
struct Notifications {
  explicit Notifications(NoticeClock clock = system_notice_clock()) : clock(std::move(clock)) {}

  std::mutex mu;
  std::deque<Notice> notices;                  // newest first
  std::string toast_host;                      // "main", "notifications" or empty
  std::optional<std::string> navigate_to;      // compact JSON text for the main window
  std::optional<std::vector<Notice>> cleared;  // removed by the last clear, kept for undo
  std::chrono::nanoseconds cleared_at{0};      // uptime when `cleared` was filled
  std::set<std::string> ready_windows;         // windows that fetched a snapshot
  std::uint64_t revision = 0;
  std::uint64_t emitted_revision = 0;  // the revision last sent to the windows

  // Beside the lock, for the notification centre thread.
  std::atomic<std::uint64_t> overlay_retry_at{0};  // Unix ms before which no overlay is built
  std::atomic<bool> tick_pending{false};
  std::atomic<bool> overlay_opening{false};

  const NoticeClock clock;

  // The notification centre thread sleeps until its next deadline or a change: whoever changes
  // what the windows should see calls changed() after releasing `mu`.
  void changed();
  // The thread's side: a token that the next changed() stops; stopped already when a change came
  // since the previous call.
  std::stop_token next_change();

 private:
  std::mutex change_mu_;
  std::stop_source change_source_;
  bool change_pending_ = false;
};

// What the windows receive.
struct NoticeSnapshot {
  std::uint64_t revision = 0;
  std::vector<Notice> active;   // at most two toasts
  std::vector<Notice> history;  // the whole list, newest first
  std::optional<std::string> navigate_to;
};

// Stores the notice and answers its id. Status-menu codes ("tray.tun", "core.mode", "tray.proxy",
// "tray.profile") store nothing for a success (it resolves the open problems of its operation) or
// a progress notice (it marks the matching notice as retrying); the answer is then the matching
// notice's id or an empty string.
std::string notice_store_push(Notifications& s, Notice notice);

// Resolves the open problems keyed by `key` (operationId, source or dedupeKey equal to it): with no
// code every unresolved warning and error, with "core.restarting" the unresolved info notices of
// that code, with any other code nothing. An empty key names nothing. Answers how many were
// resolved; the revision moves when that is not 0.
std::size_t resolve_notices(Notifications& s, std::string_view key, std::optional<std::string_view> code);

// While more than 50 notices are kept, removes the oldest completed one, else the oldest.
void trim_notice_history(Notifications& s);

// Copies of the toasts to show: undismissed notices, errors first, then warnings, progress,
// and success and info; newer first within a rank; at most two.
std::vector<Notice> active_notices(const Notifications& s);

NoticeSnapshot build_notice_snapshot(const Notifications& s);
// {"revision":..,"active":[..],"history":[..],"navigateTo":..}
void write_notice_snapshot(const NoticeSnapshot& snapshot, json::Writer& w);
std::string notice_snapshot_json(const NoticeSnapshot& snapshot);

// ---- what the notification commands do under the lock ----

// A window fetched a snapshot: it is ready to show toasts.
NoticeSnapshot take_notice_snapshot(Notifications& s, const std::string& window_label);
// The newest notice with this id is dismissed; the revision moves whether or not one was found.
void dismiss_notice(Notifications& s, std::string_view id);
// Holds or releases a toast's countdown; only the window that hosts the toasts may. The revision
// does not move (pauses are not part of snapshots).
void pause_notice(Notifications& s, std::string_view window_label, std::string_view id, bool paused);
// Marks the notices with this id, or every notice without one, read now; the revision moves.
void mark_notices_read(Notifications& s, std::optional<std::string_view> id);
// The main window acted on the navigation target.
void acknowledge_navigation(Notifications& s);
// Removes every completed notice and keeps them for an undo; answers how many were removed.
std::size_t clear_completed_notices(Notifications& s);
// Within 10 s of the clear, puts back the cleared notices whose id, operation and dedupe key are
// not in the list again, newest first by updatedAt, within the caps; answers how many came back.
std::size_t restore_completed_notices(Notifications& s);

// ---- what the notification centre thread does under the lock ----

// Milliseconds that a tick hands to the countdown: the time between two uptime readings, 0 when
// the reading lies before the reference, at most 1000 (after a long sleep toasts lose one second).
std::uint64_t tick_elapsed_ms(std::chrono::nanoseconds reference, std::chrono::nanoseconds reading);
// Counts the shown toasts down by `elapsed_ms` while their host window is ready; a toast whose
// time runs out is dismissed.
void expire_toasts(Notifications& s, std::uint64_t elapsed_ms);
// The overlay window was closed: the toasts it showed (same id and revision stamp) are dismissed.
// Answers whether anything changed.
bool dismiss_shown_toasts(Notifications& s);

}  // namespace velmoran::core::notices
