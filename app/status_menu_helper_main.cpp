// The status-menu helper's executable. It links only the helper's loop (the status menu's protocol
// and the headless item) and loads the status item's module, so the process maps the toolkit and the
// item's library but none of the application's own libraries. The application starts it beside
// itself with one argument, the helper's switch; anything else is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/platform/log/log.h"
#include "app/platform/shell/desktop_backend.h"
#include "app/tray/status_menu.h"

namespace {

// The application's headless test switch (VELMORAN_HEADLESS_TRACE) reaches its helper too: the item
// is then the headless backend's, which records what it is asked for. Release builds ignore it.
std::optional<std::filesystem::path> headless_trace() {
  const char* t = std::getenv("VELMORAN_HEADLESS_TRACE");
  if (!t || !*t) return std::nullopt;
#ifdef VELMORAN_RELEASE
  velmoran::platform::log::warn("VELMORAN_HEADLESS_TRACE is ignored in release builds");
  return std::nullopt;
#else
  return std::filesystem::path(t);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], velmoran::platform::kStatusMenuHelperFlag) != 0) {
    std::fprintf(stderr, "usage: %s %s (started by the application)\n", argv[0],
                 velmoran::platform::kStatusMenuHelperFlag);
    return 2;
  }
  return velmoran::app::tray::run_status_menu_helper_mode(headless_trace());
}
