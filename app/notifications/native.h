#pragma once
// System notifications. While the main window is away, the notification centre thread hands the
// toasts to NativeNotifier once per tick; it posts one system notification (a fixed title and
// body, with a sound when an error is among them) whenever the set of toasts changed since the
// last one it posted. The notification only tells the user to open the application.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/notices/notice.h"

namespace velmoran::app::notifications {

struct NativeNotification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;  // a sound name; none: silent
};

// Hands one notification without actions to the system's notification service; does not wait for
// it to be shown, clicked or dismissed.
class NativePoster {
 public:
  virtual ~NativePoster() = default;
  virtual std::expected<void, std::string> post(const NativeNotification& notification) = 0;
};

// The poster of the desktop notification service (org.freedesktop.Notifications), identifying the
// application by `app_name`.
std::shared_ptr<NativePoster> desktop_notification_poster(std::string app_name);

// Posts a prepared notification whose failure nobody needs to hear about (the exit flow and the
// core guard, which may run without any window).
void deliver_native_notification(NativePoster& poster, const std::string& title, const std::string& body);

inline constexpr const char* kDefaultSoundName = "NSUserNotificationDefaultSoundName";

// The texts of the system notification: English only when the UI language is exactly "en".
NativeNotification system_notification_for(const std::vector<core::notices::Notice>& active, bool english);

// A refused notification is tried again after 1 s, then after twice the previous wait, at most
// every 60 s, until the service accepts one.
inline constexpr std::chrono::seconds kRefusalFirstWait{1};
inline constexpr std::chrono::seconds kRefusalLongestWait{60};

class NativeNotifier {
 public:
  explicit NativeNotifier(std::shared_ptr<NativePoster> poster);

  // The system-notification step of a tick, with no lock held: `active` are the toasts the tick
  // took while the main window was away, `english` reads the UI language when a notification is
  // built, `now` is the monotonic clock. Answers "native failed": the service refused the
  // notification, or refused the last one and its wait has not run out yet, so the overlay window
  // shows the toasts instead.
  bool step(const std::vector<core::notices::Notice>& active, const std::function<bool()>& english,
            std::chrono::nanoseconds now);

  // The (id, revisionStamp) pairs of the toasts at the last posted notification.
  using Signature = std::set<std::pair<std::string, std::uint64_t>>;
  std::optional<Signature> last_signature();

 private:
  std::shared_ptr<NativePoster> poster_;
  std::mutex mu_;  // guards what follows; never held while posting
  std::optional<Signature> last_;
  std::chrono::nanoseconds retry_at_{0};
  std::chrono::nanoseconds wait_{0};  // 0: the service accepted the last notification
};

}  // namespace velmoran::app::notifications
