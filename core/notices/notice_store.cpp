/*
 * Holds the rules that decide what a published notice becomes: a fresh entry, a replacement for an
 * earlier one, or only a mark on it. A push redacts and cuts the texts, looks for a match, carries
 * over what the match has earned, puts the result at the front and then applies the toast cap and
 * the history limit. Position in the deque stands for age, so matching, capping, ranking and
 * trimming read it instead of comparing times. The countdown and the overlay work on the same
 * short selection that the windows receive. The revision moves with changes a window should see,
 * but not with pauses, countdown steps or retry marks. None of these functions locks `mu` or calls
 * changed(); that is left to the caller.
 */
#include "core/notices/notice_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/notices/redaction.h"
#include "core/random/random.h"
#include "core/text/utf8.h"

namespace velmoran::core::notices {

// Sets the flag for a thread that is not waiting yet and stops the token of one that is. Both
// happen under change_mu_, so a change cannot slip between the check and the hand-out in
// next_change().
void Notifications::changed() {
  std::lock_guard lock(change_mu_);
  change_pending_ = true;
  change_source_.request_stop();
}

// Several changes before this call collapse into one stopped token. The flag is set even when a
// change has already stopped a token handed out earlier, so the call after such a wake-up returns
// a stopped token once more.
std::stop_token Notifications::next_change() {
  std::lock_guard lock(change_mu_);
  if (change_pending_) {
    change_pending_ = false;
    std::stop_source fired;
    fired.request_stop();
    // A stop source cannot be rearmed, so the next wait needs a new one. The returned token keeps
    // the stop state of `fired` alive after that local is gone.
    change_source_ = std::stop_source();
    return fired.get_token();
  }
  if (change_source_.stop_requested()) change_source_ = std::stop_source();
  return change_source_.get_token();
}

namespace {

constexpr std::array<std::string_view, 4> kStatusMenuCodes = {"tray.tun", "core.mode", "tray.proxy", "tray.profile"};
constexpr std::string_view kCoreRestarting = "core.restarting";

bool is_status_menu_code(std::string_view code) {
  return std::find(kStatusMenuCodes.begin(), kStatusMenuCodes.end(), code) != kStatusMenuCodes.end();
}

// The newest notice that shares the notice's id, operation or dedupe key (each only when set).
std::optional<std::size_t> find_match(const Notifications& s, const Notice& n) {
  // Scans from the front, so the first hit is the newest. One shared key is enough, and older
  // entries that match by another key stay untouched.
  for (std::size_t i = 0; i < s.notices.size(); ++i) {
    const Notice& o = s.notices[i];
    // Without the empty checks, two notices that both lack an operation would count as the same
    // one.
    if ((!n.id.empty() && o.id == n.id) || (!n.operation_id.empty() && o.operation_id == n.operation_id) ||
        (!n.dedupe_key.empty() && o.dedupe_key == n.dedupe_key)) {
      return i;
    }
  }
  return std::nullopt;
}

// While 31 or more notices wait as toasts, dismisses the oldest one that is not an error, or the
// oldest error when nothing else waits.
void cap_undismissed(Notifications& s) {
  // Recounts after each dismissal. Every pass that does not return dismisses one waiting notice,
  // so the loop ends.
  for (;;) {
    std::size_t waiting = 0;
    std::optional<std::size_t> oldest_other, oldest_error;
    // Walks from the back, so the first index stored in each slot is the oldest of its group. The
    // test runs before the decrement, which makes an empty list skip the body.
    for (std::size_t i = s.notices.size(); i-- > 0;) {
      const Notice& n = s.notices[i];
      if (n.dismissed) continue;
      ++waiting;
      auto& slot = n.kind == NoticeKind::Error ? oldest_error : oldest_other;
      if (!slot) slot = i;
    }
    if (waiting <= kUndismissedLimit) return;
    // More than 30 are waiting here, so at least one slot is filled and the dereference is valid.
    // With 30 errors and one new info, the info is the only candidate outside the errors and goes
    // at once.
    s.notices[oldest_other ? *oldest_other : *oldest_error].dismissed = true;
  }
}

// Lower ranks show first. Success and info share rank 3, so between them only the list order
// decides.
int active_rank(NoticeKind k) {
  switch (k) {
    case NoticeKind::Error: return 0;
    case NoticeKind::Warning: return 1;
    case NoticeKind::Progress: return 2;
    case NoticeKind::Success:
    case NoticeKind::Info: return 3;
  }
  return 3;
}

// Moves updated_at without moving the notice in the list; the new time takes effect when a restore
// sorts by it.
void resolve(Notice& n, std::uint64_t now) {
  n.resolved_at = now;
  n.updated_at = now;
  n.read_at = now;
  n.dismissed = true;
  n.retrying = false;
}

}  // namespace

NoticeClock system_notice_clock() {
  return NoticeClock{
      [] { return unix_ms_of(std::chrono::system_clock::now()); },
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      },
  };
}

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The sign is checked before the cast, because a negative count would turn into a huge unsigned
  // one. 1,999,999 ns gives 1 ms.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::string notice_store_push(Notifications& s, Notice n) {
  const std::uint64_t now = s.clock.unix_ms();

  // Redaction and cutting come before the lookup, so new values are compared with stored ones that
  // went through the same steps. An overlong id therefore still finds its notice.
  n.title = redact_message(n.title);
  n.description = redact_message(n.description);
  n.details = redact_message(n.details);
  n.id = text::truncate_chars(n.id, kIdLengthLimit);
  n.operation_id = text::truncate_chars(n.operation_id, kIdLengthLimit);
  n.dedupe_key = text::truncate_chars(n.dedupe_key, kIdLengthLimit);
  n.title_key = text::truncate_chars(n.title_key, kIdLengthLimit);
  if (n.progress) {
    // std::clamp would let NaN through, because each comparison with it is false. Non-finite
    // values are dropped first; then 250 becomes 100 and -5 becomes 0.
    if (!std::isfinite(*n.progress))
      n.progress.reset();
    else
      n.progress = std::clamp(*n.progress, 0.0, 100.0);
  }

  // The index stays valid up to the erase below: resolve_notices changes entries in place but
  // neither adds nor removes one.
  const std::optional<std::size_t> match = find_match(s, n);

  if (is_status_menu_code(n.code)) {
    if (n.kind == NoticeKind::Success) {
      resolve_notices(s, n.operation_id, std::nullopt);
      return match ? s.notices[*match].id : std::string();
    }
    if (n.kind == NoticeKind::Progress) {
      if (!match) return std::string();
      // Only the mark is set, and the revision stays. Its effect comes with the next stored notice
      // that matches, which is then treated as belonging to a new operation.
      s.notices[*match].retrying = true;
      return s.notices[*match].id;
    }
  }

  // An explicit 0 means no time limit and must not fall through to the default of the kind.
  if (n.duration) {
    if (*n.duration == 0) n.duration.reset();
  } else if (auto d = default_duration(n.kind)) {
    n.duration = *d;
  }
  n.remaining = n.duration;
  n.dismissed = false;
  n.created_at = n.updated_at = now;
  n.read_at.reset();
  n.resolved_at.reset();
  n.count = 1;
  // The stamp is the value the revision will have after the increment at the end of this push.
  n.revision_stamp = s.revision + 1;
  n.paused = false;
  n.retrying = false;

  if (match) {
    // `old` refers into the deque, so everything taken from it must be read before the erase.
    const Notice& old = s.notices[*match];
    // Description, details and progress do not count here. A repeat with new details takes them
    // over and still keeps its timer.
    const bool repeat = n.kind == old.kind && n.code == old.code && n.title == old.title &&
                        n.title_key == old.title_key && !old.resolved_at;
    // A retry mark breaks the link to the earlier toast, so a second failure with the same title
    // shows again with a fresh timer, although its count still rises.
    const bool same_operation = n.operation_id == old.operation_id && !old.retrying;
    n.id = old.id;
    n.created_at = old.created_at;
    n.paused = old.paused;
    if (repeat && n.kind != NoticeKind::Progress) {
      n.count = old.count == std::numeric_limits<std::uint32_t>::max() ? old.count : old.count + 1;
    }
    if (old.dismissed && same_operation && !repeat) {
      // A changed notice of a dismissed operation shows again, except that a dismissed progress
      // toast stays away until the operation fails.
      n.dismissed = old.kind == NoticeKind::Progress && n.kind != NoticeKind::Error;
    } else {
      // Stays dismissed only for an unchanged repeat of the same operation; a notice that was
      // still showing goes on showing.
      n.dismissed = old.dismissed && same_operation;
    }
    if (repeat && same_operation) {
      n.read_at = old.read_at;
      n.revision_stamp = old.revision_stamp;
      n.remaining = old.remaining;
    } else if (old.kind == NoticeKind::Progress && n.kind == NoticeKind::Progress) {
      n.read_at = old.read_at;
      n.revision_stamp = old.revision_stamp;
    }
    if (is_open_problem(old) && n.kind == NoticeKind::Success) {
      n.resolved_at = now;
      if (n.details.empty()) n.details = old.details;
    }
    // Erasing here and pushing to the front below moves a merged notice to the newest place.
    s.notices.erase(s.notices.begin() + static_cast<std::ptrdiff_t>(*match));
  }

  // A merged notice already carries the old id, so a UUID is made only for an unmatched notice
  // that brought none.
  if (n.id.empty()) n.id = random::uuid_v4();
  std::string id = n.id;
  s.notices.push_front(std::move(n));
  cap_undismissed(s);
  trim_notice_history(s);
  ++s.revision;
  return id;
}

std::size_t resolve_notices(Notifications& s, std::string_view key, std::optional<std::string_view> code) {
  // An empty key would name every notice without an operation, source or dedupe key.
  if (key.empty()) return 0;
  const std::uint64_t now = s.clock.unix_ms();
  std::size_t resolved = 0;
  for (Notice& n : s.notices) {
    if (n.operation_id != key && n.source != key && n.dedupe_key != key) continue;
    // Skipping resolved notices keeps the time of their first resolution and makes a second call
    // answer 0.
    if (n.resolved_at) continue;
    bool applies = false;
    if (!code)
      applies = n.kind == NoticeKind::Warning || n.kind == NoticeKind::Error;
    else if (*code == kCoreRestarting)
      applies = n.kind == NoticeKind::Info && n.code == kCoreRestarting;
    if (!applies) continue;
    resolve(n, now);
    ++resolved;
  }
  if (resolved > 0) ++s.revision;
  return resolved;
}

void trim_notice_history(Notifications& s) {
  while (s.notices.size() > kHistoryLimit) {
    // The reverse search finds the oldest completed notice. A reverse iterator's base() lies one
    // element further on, so std::next is needed to erase the element that was found.
    auto oldest_completed = std::find_if(s.notices.rbegin(), s.notices.rend(), is_completed);
    if (oldest_completed == s.notices.rend())
      s.notices.pop_back();
    else
      s.notices.erase(std::next(oldest_completed).base());
  }
}

std::vector<Notice> active_notices(const Notifications& s) {
  std::vector<Notice> out;
  for (const Notice& n : s.notices) {
    if (!n.dismissed) out.push_back(n);
  }
  // The stable sort keeps newer notices ahead within a rank, and cutting to two afterwards lets an
  // old error displace a newer info.
  std::stable_sort(out.begin(), out.end(),
                   [](const Notice& a, const Notice& b) { return active_rank(a.kind) < active_rank(b.kind); });
  if (out.size() > kActiveLimit) out.resize(kActiveLimit);
  return out;
}

NoticeSnapshot build_notice_snapshot(const Notifications& s) {
  return NoticeSnapshot{s.revision, active_notices(s), std::vector<Notice>(s.notices.begin(), s.notices.end()),
                        s.navigate_to};
}

void write_notice_snapshot(const NoticeSnapshot& snapshot, json::Writer& w) {
  w.begin_object();
  w.key("revision");
  w.unsigned_integer(snapshot.revision);
  w.key("active");
  w.begin_array();
  for (const Notice& n : snapshot.active) write_notice(n, w);
  w.end_array();
  w.key("history");
  w.begin_array();
  for (const Notice& n : snapshot.history) write_notice(n, w);
  w.end_array();
  w.key("navigateTo");
  // The target is itself JSON text but is written as a string, so its quotes arrive escaped and
  // the receiver has to parse it a second time.
  if (snapshot.navigate_to)
    w.string(*snapshot.navigate_to);
  else
    w.null();
  w.end_object();
}

std::string notice_snapshot_json(const NoticeSnapshot& snapshot) {
  json::Writer w(json::Layout::Compact);
  write_notice_snapshot(snapshot, w);
  return w.take();
}

NoticeSnapshot take_notice_snapshot(Notifications& s, const std::string& window_label) {
  // expire_toasts counts down only once the host window is in this set.
  s.ready_windows.insert(window_label);
  return build_notice_snapshot(s);
}

void dismiss_notice(Notifications& s, std::string_view id) {
  for (Notice& n : s.notices) {
    if (n.id == id) {
      n.dismissed = true;
      break;
    }
  }
  ++s.revision;
}

void pause_notice(Notifications& s, std::string_view window_label, std::string_view id, bool paused) {
  if (window_label != s.toast_host) return;
  for (Notice& n : s.notices) {
    if (n.id == id) {
      n.paused = paused;
      return;
    }
  }
}

void mark_notices_read(Notifications& s, std::optional<std::string_view> id) {
  const std::uint64_t now = s.clock.unix_ms();
  for (Notice& n : s.notices) {
    if (!id || n.id == *id) n.read_at = now;
  }
  ++s.revision;
}

void acknowledge_navigation(Notifications& s) {
  s.navigate_to.reset();
  ++s.revision;
}

std::size_t clear_completed_notices(Notifications& s) {
  std::deque<Notice> kept;
  std::vector<Notice> removed;
  for (Notice& n : s.notices) {
    if (is_completed(n))
      removed.push_back(std::move(n));
    else
      kept.push_back(std::move(n));
  }
  s.notices = std::move(kept);
  const std::size_t count = removed.size();
  // A clear that removes nothing leaves the earlier batch and its time alone, so that batch can
  // still be restored.
  if (count > 0) {
    s.cleared = std::move(removed);
    s.cleared_at = s.clock.uptime();
    ++s.revision;
  }
  return count;
}

std::size_t restore_completed_notices(Notifications& s) {
  std::optional<std::vector<Notice>> batch = std::move(s.cleared);
  // A moved-from optional still holds a value, so it is emptied by hand. The batch is used up even
  // when the call comes too late.
  s.cleared.reset();
  if (!batch) return 0;
  if (s.clock.uptime() - s.cleared_at > kRestoreWindow) return 0;
  std::size_t restored = 0;
  for (Notice& n : *batch) {
    // The search also sees notices restored earlier in this loop.
    const bool present = std::any_of(s.notices.begin(), s.notices.end(), [&](const Notice& o) {
      return o.id == n.id || (!n.operation_id.empty() && o.operation_id == n.operation_id) ||
             (!n.dedupe_key.empty() && o.dedupe_key == n.dedupe_key);
    });
    if (present) continue;
    s.notices.push_back(std::move(n));
    ++restored;
  }
  // Restored notices stand at the back before the stable sort, so at equal times the ones already
  // in the list stay ahead.
  std::stable_sort(s.notices.begin(), s.notices.end(),
                   [](const Notice& a, const Notice& b) { return a.updated_at > b.updated_at; });
  // Notices published since the clear may have filled the toasts: the restored ones obey the
  // same cap as any pushed notice.
  cap_undismissed(s);
  trim_notice_history(s);
  ++s.revision;
  return restored;
}

std::uint64_t tick_elapsed_ms(std::chrono::nanoseconds reference, std::chrono::nanoseconds reading) {
  if (reading <= reference) return 0;
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(reading - reference).count());
  return std::min(ms, kTickElapsedLimitMs);
}

void expire_toasts(Notifications& s, std::uint64_t elapsed_ms) {
  if (s.toast_host.empty() || !s.ready_windows.contains(s.toast_host)) return;
  // Chosen once before the loop, so a toast that moves up when another expires loses no time in
  // the same tick.
  const std::vector<Notice> shown = active_notices(s);
  for (Notice& n : s.notices) {
    const bool is_shown = std::any_of(shown.begin(), shown.end(), [&](const Notice& a) { return a.id == n.id; });
    if (!is_shown || n.paused || !n.remaining) continue;
    // Comparing before subtracting keeps the unsigned remainder from wrapping below 0.
    if (elapsed_ms >= *n.remaining) {
      n.remaining = 0;
      n.dismissed = true;
      ++s.revision;
    } else {
      *n.remaining -= elapsed_ms;
    }
  }
}

bool dismiss_shown_toasts(Notifications& s) {
  if (s.toast_host != "notifications") return false;
  const std::vector<Notice> shown = active_notices(s);
  if (shown.empty()) return false;
  for (Notice& n : s.notices) {
    for (const Notice& a : shown) {
      if (n.id == a.id && n.revision_stamp == a.revision_stamp) n.dismissed = true;
    }
  }
  ++s.revision;
  return true;
}

}  // namespace velmoran::core::notices
