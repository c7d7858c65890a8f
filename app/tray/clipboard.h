#pragma once
// The status menu's copy to the desktop's clipboard.
#include <optional>
#include <string>

#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::tray {

// Puts the text on the clipboard through the clipboard program of the tool table (run by its
// absolute path, under a 2 s deadline), or through the shell's own clipboard when the table has
// none. None on success, else why not.
std::optional<std::string> copy_to_clipboard(platform::Shell& shell, platform::Clock& clock, const std::string& text);

}  // namespace velmoran::app::tray
