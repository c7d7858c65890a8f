#pragma once
// System notifications. While the main window is away, the notification centre thread hands the
// toasts to NativeNotifier once per tick; it posts one system notification (a fixed title and
// body, with a sound when an error is among them) whenever the set of toasts changed since the
// last one it posted. The notification only tells the user to open the application.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform/shell/shell.h"
#include "core/base/message.h"
#include "core/notices/notice.h"

namespace velmoran::app::notifications {

// A system notification, and the system's notification service that takes it (the shell's).
using NativeNotification = platform::SystemNotification;
using NativePoster = platform::NotificationPoster;

// Posts a prepared notification whose failure nobody needs to hear about (the exit flow and the
// core guard, which may run without any window). It waits for the service, so it is not for the
// main thread.
void deliver_native_notification(NativePoster& poster, const std::string& title, const std::string& body);

inline constexpr const char* kDefaultSoundName = platform::kDefaultNotificationSound;

// The texts of the system notification in the given language (the caller reads the UI language:
// English only when it is exactly "en").
NativeNotification system_notification_for(const std::vector<core::notices::Notice>& active, core::Language language);

// A refused notification is tried again after 1 s, then after twice the previous wait, at most
// every 60 s, until the service accepts one.
inline constexpr std::chrono::seconds kRefusalFirstWait{1};
inline constexpr std::chrono::seconds kRefusalLongestWait{60};

// What the system-notification step of a tick found.
enum class NativeStep {
  Quiet,     // nothing to announce, or the service took the last notification
  Refused,   // the service refused the last notification and has taken none since
  Awaiting,  // a notification is on its way to the service; its answer is read at a later tick
};

// The system-notification step of the tick. Posting may block (a notification service that hangs
// keeps a D-Bus call waiting for its whole time-out), so the tick on the main thread never posts
// itself: it hands the notification to the notifier's one worker thread and reads the service's
// answer at a later tick. Windows stay with the main thread; the worker only posts.
class NativeNotifier {
 public:
  explicit NativeNotifier(std::shared_ptr<NativePoster> poster);
  ~NativeNotifier();  // ends the worker once a posting under way returns
  NativeNotifier(const NativeNotifier&) = delete;
  NativeNotifier& operator=(const NativeNotifier&) = delete;

  // The system-notification step of a tick, with no lock held: `active` are the toasts the tick
  // took while the main window was away, `language` reads the UI language when a notification is
  // built, `now` is the monotonic clock. Refused ("native failed") lets the overlay window show
  // the toasts instead; it holds while a refusing service's wait has not run out.
  NativeStep step(const std::vector<core::notices::Notice>& active, const std::function<core::Language()>& language,
                  std::chrono::nanoseconds now);

  // The (id, revisionStamp) pairs of the toasts at the last posted notification.
  using Signature = std::set<std::pair<std::string, std::uint64_t>>;
  std::optional<Signature> last_signature();

  // Waits until no notification is waiting for the worker or being posted; false when `limit`
  // ran out first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Request {
    NativeNotification notification;
    Signature signature;
    std::uint64_t generation;
  };
  struct Answer {
    bool accepted;
    Signature signature;
    std::uint64_t generation;
  };

  void work(std::stop_token stop);
  // Takes a service answer that arrived into the back-off and the last signature; `mu_` held.
  void apply_answer(std::chrono::nanoseconds now);

  std::shared_ptr<NativePoster> poster_;
  std::mutex mu_;                     // guards what follows; never held while posting or reading the language
  std::condition_variable_any wake_;  // a request for the worker, or the worker idle again
  std::optional<Signature> last_;
  std::uint64_t generation_ = 0;  // moves whenever the last signature is forgotten
  std::chrono::nanoseconds retry_at_{0};
  std::chrono::nanoseconds wait_{0};  // 0: the service accepted the last notification
  bool pending_ = false;              // a notification is requested or being posted
  std::optional<Request> request_;
  std::optional<Answer> answer_;
  std::jthread worker_;  // last: it starts once everything above is built
};

}  // namespace velmoran::app::notifications
