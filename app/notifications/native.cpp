#include "app/notifications/native.h"

#include <algorithm>

namespace velmoran::app::notifications {

using core::notices::Notice;
using core::notices::NoticeKind;

void deliver_native_notification(NativePoster& poster, const std::string& title, const std::string& body) {
  (void)poster.post(NativeNotification{title, body, std::nullopt});
}

NativeNotification system_notification_for(const std::vector<Notice>& active, bool english) {
  NativeNotification n;
  n.title = english ? "New Velmoran notifications" : "Velmoran 有新通知";
  n.body = english ? "Open Velmoran to view details" : "打开 Velmoran 查看详情";
  if (std::any_of(active.begin(), active.end(), [](const Notice& a) { return a.kind == NoticeKind::Error; }))
    n.sound = kDefaultSoundName;
  return n;
}

NativeNotifier::NativeNotifier(std::shared_ptr<NativePoster> poster) : poster_(std::move(poster)) {}

std::optional<NativeNotifier::Signature> NativeNotifier::last_signature() {
  std::lock_guard lock(mu_);
  return last_;
}

bool NativeNotifier::step(const std::vector<Notice>& active, const std::function<bool()>& english,
                          std::chrono::nanoseconds now) {
  if (active.empty()) {
    std::lock_guard lock(mu_);
    last_.reset();
    return false;
  }
  Signature signature;
  for (const Notice& n : active) signature.emplace(n.id, n.revision_stamp);
  {
    std::lock_guard lock(mu_);
    if (last_ == signature) return false;
    // A service that refused a moment ago is given time before it is asked again; the overlay
    // window shows the toasts meanwhile.
    if (wait_.count() > 0 && now < retry_at_) return true;
  }
  auto posted = poster_ ? poster_->post(system_notification_for(active, english()))
                        : std::expected<void, std::string>(std::unexpect, "no notification service");
  std::lock_guard lock(mu_);
  if (!posted) {
    wait_ = wait_.count() == 0 ? std::chrono::nanoseconds(kRefusalFirstWait)
                               : std::min<std::chrono::nanoseconds>(wait_ * 2, kRefusalLongestWait);
    retry_at_ = now + wait_;
    return true;
  }
  wait_ = std::chrono::nanoseconds{0};
  last_ = std::move(signature);
  return false;
}

}  // namespace velmoran::app::notifications
