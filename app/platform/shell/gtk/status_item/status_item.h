#pragma once
// The status item on a Linux desktop: a StatusNotifierItem through libayatana-appindicator3. Its
// menu is a GTK menu that the library exports over D-Bus (com.canonical.dbusmenu), the title beside
// the icon is the indicator's label, the icon a symbolic one of the icon theme.
//
// It needs GTK and the indicator's library only: the status-menu helper's module is built from
// this folder alone, so that the helper maps no web engine; the window's module links it too, for
// the item the application shows itself.
#include <expected>
#include <memory>
#include <string>

#include "app/platform/shell/status_item.h"
#include "app/platform/shell/status_item_process.h"

namespace velmoran::platform {

// A new item; GTK must be initialised and the call made on its main thread.
[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item();

// The status-menu helper's loop on the desktop: the desktop's main loop and a StatusNotifierItem
// on the session bus. Fails without a display.
[[nodiscard]] std::expected<std::unique_ptr<StatusItemProcess>, std::string> make_desktop_status_item_process();

}  // namespace velmoran::platform
