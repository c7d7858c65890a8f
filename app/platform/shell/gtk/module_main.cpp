// The window's module: the one entry point through which the executable reaches the desktop
// backend (see app/platform/shell/desktop_backend.h). Only this symbol is looked up.
#include "app/platform/shell/gtk/desktop.h"
#include "app/platform/shell/gtk/notification_poster.h"

extern "C" __attribute__((visibility("default"))) const velmoran::platform::DesktopBackend* velmoran_desktop_backend() {
  static const velmoran::platform::DesktopBackend backend{
      .make_shell = &velmoran::platform::make_desktop_shell,
      .make_notification_poster = &velmoran::platform::make_desktop_notification_poster,
  };
  return &backend;
}
