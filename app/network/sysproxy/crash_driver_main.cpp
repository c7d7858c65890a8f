// A test program for the crash-safety runs: it enables the system proxy as the application does
// (journal first, then one script over the services) for the data directory and the mixed port it
// is given, says "enabled" on standard output and then stays until it is killed, as a running
// application would. The tests kill it at random moments and start the real application after it.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "app/language/message_language.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/log/log.h"

int main(int argc, char** argv) {
  namespace sp = velmoran::app::sysproxy;
  if (argc != 3) {
    velmoran::platform::log::error("usage: velmoran_sysproxy_crash_driver DATA_DIR PORT");
    return 64;
  }
  const std::string_view port_text = argv[2];
  std::uint16_t port = 0;
  if (auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0) {
    velmoran::platform::log::error("bad port: {}", port_text);
    return 64;
  }
  sp::SysproxyController controller(std::filesystem::path(argv[1]) / "sysproxy-journal.json");
  sp::set_sysproxy_script_lock(sp::script_lock_path(controller));
  if (auto r = sp::enable_system_proxy(controller, port); !r) {
    velmoran::platform::log::error("enable failed: {}", velmoran::app::localized(r.error()));
    return 1;
  }
  std::fputs("enabled\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
