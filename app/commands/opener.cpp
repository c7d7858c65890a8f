#include "app/commands/opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::commands {

[[nodiscard]] Result<platform::Child> start_opener(const std::string& target) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Open);
  spec.args = platform::opener_args(spec.program, target);
  // Nobody reads what the opener prints; a pipe would also be held open by what it starts.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) spec.stdout_fd = spec.stderr_fd = null_fd;
  auto child = platform::Child::spawn(spec, false);
  if (null_fd >= 0) ::close(null_fd);
  return with_outside_words(std::move(child));
}

void reap_opener_in_background(platform::Child opener) {
  auto owned = std::make_shared<platform::Child>(std::move(opener));
  try {
    if (platform::background_threads().spawn([owned](std::stop_token stop) {
          // The system clock: the reaper may outlive whoever asked.
          platform::Clock& clock = platform::system_clock();
          while (!owned->try_wait()) {
            if (stop.stop_requested()) return owned->detach();
            clock.sleep_for(std::chrono::milliseconds(200), stop);
          }
        }))
      return;
    // The process is ending: the opener is let go, as every reaper lets its opener go then.
    owned->detach();
  } catch (const std::system_error& e) {
    // No thread to reap it: it is let go rather than waited for here, where the caller would wait
    // as long as the user keeps the window that the opener started.
    platform::log::warn("opener: no thread to reap it: {}", e.what());
    owned->detach();
  }
}

}  // namespace velmoran::app::commands
