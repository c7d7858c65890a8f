#pragma once
// The poster of the desktop notification service (org.freedesktop.Notifications), through
// libnotify, whose GLib headers stay in the .cpp.
#include <memory>
#include <string>

#include "app/platform/shell/shell.h"

namespace velmoran::platform {

// The freedesktop sound theme's name that stands for the default sound of a notification.
inline constexpr const char* kDesktopDefaultSound = "message-new-instant";

// Identifies the application by `app_name`. post() blocks for as long as the service takes to
// answer (the D-Bus time-out when it hangs), so it is never called on the main thread.
std::shared_ptr<NotificationPoster> make_desktop_notification_poster(std::string app_name);

}  // namespace velmoran::platform
