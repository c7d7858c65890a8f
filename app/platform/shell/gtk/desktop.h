#pragma once
// The factories of the window's module (see desktop_backend.h), as the module itself defines them:
// the executable reaches them only through the module's entry point.
#include <expected>
#include <memory>
#include <string>

#include "app/platform/shell/desktop_backend.h"

namespace velmoran::platform {

// Opens the display and builds the shell: packaged assets under the policy, the grants, web storage
// in the given folder, autostart through the XDG entry of this executable. Registers this executable
// as the handler of the deep-link schemes and installs its icon into the user's icon theme (a failure
// is only logged).
[[nodiscard]] std::expected<std::unique_ptr<Shell>, std::string> make_desktop_shell(DesktopShellOptions options);

}  // namespace velmoran::platform
