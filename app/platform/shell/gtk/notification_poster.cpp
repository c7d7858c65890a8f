#include "app/platform/shell/gtk/notification_poster.h"

#include <libnotify/notify.h>

#include <mutex>

namespace velmoran::platform {

namespace {

class DesktopPoster final : public NotificationPoster {
 public:
  explicit DesktopPoster(std::string app_name) : app_name_(std::move(app_name)), context_(g_main_context_new()) {}
  ~DesktopPoster() override { g_main_context_unref(context_); }

  std::expected<void, std::string> post(const SystemNotification& notification) override {
    std::lock_guard lock(mu_);
    // libnotify's connection to the service answers in the thread-default context of the thread
    // that first used it. A context of our own, used only here under the lock, keeps those answers
    // off the main loop, which would otherwise run libnotify's handlers beside this thread.
    g_main_context_push_thread_default(context_);
    auto out = show(notification);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    return out;
  }

 private:
  std::expected<void, std::string> show(const SystemNotification& notification) {
    if (!notify_is_initted() && !notify_init(app_name_.c_str()))
      return std::unexpected("the desktop notification service is not available");
    NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    if (n == nullptr) return std::unexpected("the notification could not be built");
    if (notification.sound) {
      const char* sound =
          *notification.sound == kDefaultNotificationSound ? kDesktopDefaultSound : notification.sound->c_str();
      notify_notification_set_hint_string(n, "sound-name", sound);
    }
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    std::expected<void, std::string> out;
    if (!shown) out = std::unexpected(error && error->message ? std::string(error->message) : "refused");
    if (error) g_error_free(error);
    g_object_unref(n);
    return out;
  }

  std::mutex mu_;
  std::string app_name_;
  GMainContext* context_;
};

}  // namespace

std::shared_ptr<NotificationPoster> make_desktop_notification_poster(std::string app_name) {
  return std::make_shared<DesktopPoster>(std::move(app_name));
}

}  // namespace velmoran::platform
