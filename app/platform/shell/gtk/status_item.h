#pragma once
// The status item on a Linux desktop: a StatusNotifierItem through libayatana-appindicator3. Its
// menu is a GTK menu that the library exports over D-Bus (com.canonical.dbusmenu), the title beside
// the icon is the indicator's label, the icon a symbolic one of the icon theme.
#include <expected>
#include <memory>
#include <string>

#include "app/platform/shell/status_item.h"
#include "app/platform/shell/status_item_process.h"

namespace velmoran::platform {

// A new item; GTK must be initialised and the call made on its main thread.
std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item();

}  // namespace velmoran::platform
