/*
 * Creates, writes and opens files meant for their owner alone, reporting failures as the
 * application's IoError. Directory creation and writing go to core::fs, whose errors from_core
 * translates. The two functions that open a path themselves check and change the mode through the
 * descriptor, so every step concerns the same file even if the path is replaced meanwhile.
 */
#include "app/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs/file_ops.h"

namespace velmoran::app {

IoError custom_io_error(std::errc kind, std::string message) { return IoError{kind, std::move(message)}; }

namespace {

// Reads errno, so it has to run before any other call that may overwrite it, close included.
IoError last_error() { return io_error_from_errno(errno); }

int fchmod_retry(int fd, mode_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace {

IoError from_core(const core::IoError& e) {
  IoError out;
  // A system error number is the more exact source and wins; only when it is zero does the kind
  // decide, with unlisted kinds becoming io_error.
  if (e.os_error != 0) {
    out.kind = static_cast<std::errc>(e.os_error);
  } else {
    switch (e.kind) {
      case core::IoErrorKind::NotFound: out.kind = std::errc::no_such_file_or_directory; break;
      case core::IoErrorKind::PermissionDenied: out.kind = std::errc::permission_denied; break;
      case core::IoErrorKind::AlreadyExists: out.kind = std::errc::file_exists; break;
      case core::IoErrorKind::InvalidInput: out.kind = std::errc::invalid_argument; break;
      default: out.kind = std::errc::io_error; break;
    }
  }
  out.message = e.to_string();
  return out;
}

VoidResult from_core(const core::fs::IoResult& r) {
  if (r) return {};
  return std::unexpected(from_core(r.error()));
}

}  // namespace

VoidResult ensure_private_dir(const std::filesystem::path& dir) { return from_core(core::fs::ensure_private_dir(dir)); }

VoidResult write_all_fd(int fd, std::string_view bytes) { return from_core(core::fs::write_all_fd(fd, bytes)); }

VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return from_core(core::fs::write_file_atomic(path, bytes));
}

// On success the caller owns the descriptor and must close it; a failure after the open closes it
// here.
std::expected<int, IoError> open_regular_file_nofollow(const std::filesystem::path& path, int flags) {
  // The mode 0600 applies only when `flags` creates the file; an existing one keeps its mode until
  // the fchmod below. O_NOFOLLOW refuses a link only as the path's last component.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    IoError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(custom_io_error(std::errc::invalid_argument, "expected a regular file"));
  }
  // The mask 07777 includes the setuid, setgid and sticky bits, so 04600 is also reset to 0600.
  if ((st.st_mode & 07777) != 0600 && fchmod_retry(fd, 0600) != 0) {
    IoError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  // The descriptor was opened non-blocking only so that a pipe or device could not stall the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Answers the former mode when it had to change it, and an empty optional when nothing was needed:
// a file at 0644 yields 0644, and a second call yields empty.
std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  std::expected<std::optional<mode_t>, IoError> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(last_error());
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(custom_io_error(std::errc::invalid_argument, "expected a regular file"));
  } else if ((st.st_mode & 07777) == 0600) {
    result = std::optional<mode_t>{};
  } else if (fchmod_retry(fd, 0600) != 0) {
    result = std::unexpected(last_error());
  } else {
    result = std::optional<mode_t>(st.st_mode & 07777);
  }
  ::close(fd);
  return result;
}

}  // namespace velmoran::app
