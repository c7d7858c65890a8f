#include "app/data/decision_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/fs/file_ops.h"

namespace velmoran::app {

namespace {

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void append_core_decision_log(const std::filesystem::path& runtime_dir, const std::string& text) {
  // The runtime directory may not exist yet (no engine has run): the line is not lost for that.
  (void)core::fs::ensure_private_dir(runtime_dir);
  auto fd = core::fs::open_private_file(runtime_dir / "core-decision.log", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)core::fs::write_all_fd(*fd, fmt::format("{} {}\n", unix_ms_now(), text));
  ::close(*fd);
}

}  // namespace velmoran::app
