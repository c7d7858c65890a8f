#include "app/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace velmoran::app {

IoError custom_io_error(std::errc kind, std::string message) { return IoError{kind, std::move(message)}; }

namespace {

IoError last_error() { return io_error_from_errno(errno); }

int fchmod_retry(int fd, mode_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

VoidResult ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(custom_io_error(std::errc::not_a_directory, "expected a directory"));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
    return {};
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    struct stat pst{};
    if (::stat(dir.parent_path().c_str(), &pst) != 0) {
      if (auto r = ensure_private_dir(dir.parent_path()); !r) return r;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

VoidResult write_all_fd(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(last_error());
    if (w == 0) return std::unexpected(custom_io_error(std::errc::io_error, "failed to write whole buffer"));
    off += static_cast<size_t>(w);
  }
  return {};
}

VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(custom_io_error(std::errc::invalid_argument, "expected a regular file"));
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  const auto tmp = dir / fmt::format(".{}.tmp-{:08x}{:08x}", path.filename().string(), rd(), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](IoError e) -> VoidResult {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (fchmod_retry(fd, 0600) != 0) return fail(last_error());
  if (auto r = write_all_fd(fd, bytes); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    IoError e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<int, IoError> open_regular_file_nofollow(const std::filesystem::path& path, int flags) {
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
  if ((st.st_mode & 07777) != 0600 && fchmod_retry(fd, 0600) != 0) {
    IoError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  // The descriptor was opened non-blocking only so that a pipe or device could not stall the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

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
