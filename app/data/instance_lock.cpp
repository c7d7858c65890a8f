/*
 * Claims a data directory for one process and refuses a second claimant. acquire_instance_lock
 * takes an flock on app.lock first, and reads app.pid only while holding it. A pid found there
 * refuses the start when parse_pid accepts it and is_live_instance_of_this_program finds that
 * process running the same executable. The InstanceLock owns the descriptor throughout, so a
 * refusal at the pid stage also gives the flock back.
 */
#include "app/data/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "app/data/texts.h"
#include "app/language/message_language.h"
#include "app/platform/process/process.h"
#include "core/text/ascii.h"

namespace velmoran::app {

using core::IoError;
using core::IoErrorKind;

// The descriptor held so far is closed before the new one is taken over, which drops its lock. The
// source is set to -1 so that its destructor doesn't close the descriptor that now belongs here.
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 makes a repeated close harmless: the number may by then belong to another open
// file.
void InstanceLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The pid of app.pid: trimmed UTF-8 decimal digits with one optional leading "+", a positive signed
// 32-bit value; anything else names no instance.
std::optional<int> parse_pid(const std::string& raw) {
  size_t b = 0, e = raw.size();
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && ws(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && ws(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string_view s(raw.data() + b, e - b);
  auto parsed = core::text::parse_plus_decimal(s, 0xFFFFFFFFULL);
  if (!parsed) return std::nullopt;
  const std::uint64_t v = *parsed;
  // Zero must not reach kill(), where it means the caller's own process group and would look
  // alive. The upper bound keeps the cast to int lossless: 2147483648 passes the parser's 32-bit
  // limit and is turned away here.
  if (v == 0 || v > 2147483647ULL) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<std::string> exe_of(const std::string& proc_link) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(proc_link, ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace

bool is_live_instance_of_this_program(int pid) {
  // Signal 0 delivers nothing and just tests for existence. EPERM means that the process exists
  // under another user, so the decision is left to the executable comparison.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A live pid alone proves nothing after a crash: pids are reused. Only a process running this
  // program's executable counts. A process we may not inspect (another user's) is not ours either.
  auto self = platform::current_executable();
  auto other = exe_of(fmt::format("/proc/{}/exe", pid));
  if (!self || !other) return false;
  return self->string() == *other;
}

[[nodiscard]] std::expected<InstanceLock, IoError> acquire_instance_lock(const std::filesystem::path& data_dir) {
  const auto lock_path = data_dir / "app.lock";
  // The flock belongs to the open file description, which a spawned program would share. O_CLOEXEC
  // keeps such a program from holding the lock after this process has closed it.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // From here on each early return closes the descriptor through this object.
  InstanceLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          IoError::custom(IoErrorKind::WouldBlock, localized(data::texts::instance_running_or_starting())));
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  const auto pid_path = data_dir / "app.pid";
  int pfd = ::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return lock;
    return std::unexpected(IoError::from_errno(errno));
  }
  std::string content;
  char buf[256];
  for (;;) {
    ssize_t r = ::read(pfd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // close() may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(pfd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (r == 0) break;
    content.append(buf, static_cast<size_t>(r));
    // Bounds the memory used for an oversized file: at most 4096 + 256 bytes are collected.
    if (content.size() > 4096) break;
  }
  ::close(pfd);
  if (auto pid = parse_pid(content); pid && is_live_instance_of_this_program(*pid)) {
    return std::unexpected(IoError::custom(IoErrorKind::WouldBlock, localized(data::texts::instance_running(*pid))));
  }
  return lock;
}

}  // namespace velmoran::app
