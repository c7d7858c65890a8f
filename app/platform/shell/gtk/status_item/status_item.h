#pragma once
// The status item on a Linux desktop: a StatusNotifierItem through libayatana-appindicator3, the
// title beside the icon the indicator's label, the icon a symbolic one of the icon theme. Its menu
// is ours (menu_export.h): exported over D-Bus (com.canonical.dbusmenu) by a thread of its own, at a
// cost linear in its items, and answered there while the item's own thread is busy.
//
// It needs GTK and the indicator's library only: the status-menu helper's module is built from
// this folder alone, so that the helper maps no web engine; the window's module links it too, for
// the item the application shows itself.
#include <expected>
#include <memory>
#include <string>

#include "app/platform/clock/clock.h"
#include "app/platform/shell/status_item.h"
#include "app/platform/shell/status_item_process.h"

namespace velmoran::platform {

// A new item; GTK must be initialised and the call made on its main thread, whose main context
// hears the item's events. The time limits of a menu's opening are read on `clock` (which must
// outlive the item), else on the system's clock.
[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item(Clock& clock);
[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item();

// The status-menu helper's loop on the desktop: the desktop's main loop and a StatusNotifierItem
// on the session bus. Fails without a display.
[[nodiscard]] std::expected<std::unique_ptr<StatusItemProcess>, std::string> make_desktop_status_item_process();

}  // namespace velmoran::platform
