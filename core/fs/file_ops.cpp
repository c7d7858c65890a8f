#include "core/fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs/fault.h"

namespace velmoran::core::fs {
namespace {

namespace stdfs = std::filesystem;

std::atomic<std::uint64_t> g_temp_counter{0};

IoError os_error(int err) { return IoError::from_errno(err); }

// The errno of a fault that a test armed for this operation and path, or 0.
int fault_or(FsOp op, const stdfs::path& path) { return take_fs_fault(op, path); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

IoResult write_all(int fd, std::string_view bytes, const stdfs::path* fault_path) {
  while (!bytes.empty()) {
    if (fault_path) {
      if (int err = fault_or(FsOp::Write, *fault_path)) return std::unexpected(os_error(err));
    }
    std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Full flush of a file or directory to the device, repeated while interrupted.
int full_sync(int fd, FsOp op, const stdfs::path& path) {
  if (int err = fault_or(op, path)) return err;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Length of the well-formed UTF-8 sequence at in[i], or 0 when there is none.
std::size_t utf8_sequence_at(std::string_view in, std::size_t i) {
  auto c = static_cast<unsigned char>(in[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > in.size()) return 0;
  if (len == 1) return 1;
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  bool ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return ok ? len : 0;
}

// The final component as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (std::size_t len = utf8_sequence_at(in, i)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

stdfs::path directory_of(const stdfs::path& target) {
  stdfs::path parent = target.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

stdfs::path temp_path_for(const stdfs::path& target) {
  stdfs::path name = target.filename();
  std::string base = (name.empty() || name == "." || name == "..") ? std::string("file") : lossy_utf8(name.native());
  std::uint64_t counter = g_temp_counter.fetch_add(1);
  std::string temp = fmt::format(".{}.{}.{}.{}.tmp", base, ::getpid(), unix_nanos_text(), counter);
  stdfs::path parent = target.parent_path();
  return parent.empty() ? stdfs::path(temp) : parent / temp;
}

// `dir` without a trailing separator, so that parent_path() walks up one level.
stdfs::path without_trailing_separator(stdfs::path dir) {
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return dir;
}

IoResult create_dirs_private(const stdfs::path& dir) {
  std::vector<stdfs::path> missing;
  for (stdfs::path p = dir; !p.empty();) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    missing.push_back(p);
    stdfs::path up = p.parent_path();
    if (up == p) break;
    p = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = fault_or(FsOp::MakeDir, *it);
    if (err == 0 && ::mkdir(it->c_str(), 0700) != 0) err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (err != 0) return std::unexpected(os_error(err));
  }
  return {};
}

int fchmod_retry(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens `file` without following a link or blocking, refuses anything but a regular file and
// forces 0600; `previous` gets the bits that were changed.
[[nodiscard]] std::expected<int, IoError> open_regular_private(const stdfs::path& file, int flags,
                                                               std::optional<mode_t>* previous) {
  Fd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "expected a regular file"));
  if ((st.st_mode & 07777) != 0600) {
    if (int err = fchmod_retry(fd.get(), 0600)) return std::unexpected(os_error(err));
    if (previous) *previous = st.st_mode & 07777;
  }
  return fd.release();
}

// Renames the finished temporary file over the target and flushes the directory. The temporary
// file is removed when the rename fails.
IoResult rename_into_place(const stdfs::path& temp, const stdfs::path& target) {
  int rename_err = fault_or(FsOp::Rename, target);
  if (rename_err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rename_err = errno;
  if (rename_err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(rename_err));
  }

  // The new contents are in place from here on; a failure still tells the caller.
  const stdfs::path dir = directory_of(target);
  int dir_err = fault_or(FsOp::OpenDir, dir);
  Fd dir_fd(dir_err ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_err == 0 && dir_fd.get() < 0) dir_err = errno;
  if (dir_err != 0) return std::unexpected(os_error(dir_err));
  int sync_err = full_sync(dir_fd.get(), FsOp::SyncDir, dir);
  // Some file systems cannot flush a directory; that is no failure of the write.
  if (sync_err != 0 && sync_err != EINVAL && sync_err != ENOTSUP && sync_err != EOPNOTSUPP && sync_err != ENOSYS) {
    return std::unexpected(os_error(sync_err));
  }
  return {};
}

IoResult refuse_non_regular_target(const stdfs::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "expected a regular file"));
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// The one atomic replacement: temporary file beside the target, `fill` writes its contents, then
// flush, rename over the target and flush the directory.
// Takes `recycle` as the temporary file `temp`: moved there and opened for writing over its
// blocks, when it is a private regular file of this user with no other name (so that no other
// name sees the overwriting). Otherwise it is removed and -1 is answered.
int take_recycled(const stdfs::path& recycle, const stdfs::path& temp) {
  struct stat before;
  const bool fits = ::lstat(recycle.c_str(), &before) == 0 && S_ISREG(before.st_mode) && before.st_nlink == 1 &&
                    before.st_uid == ::geteuid() && (before.st_mode & 07777) == 0600;
  if (!fits || ::rename(recycle.c_str(), temp.c_str()) != 0) {
    ::unlink(recycle.c_str());
    return -1;
  }
  Fd file(::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat after;
  if (file.get() < 0 || ::fstat(file.get(), &after) != 0 || after.st_ino != before.st_ino ||
      after.st_dev != before.st_dev || after.st_nlink != 1) {
    file.reset();
    ::unlink(temp.c_str());
  }
  return file.release();
}

template <class Fill>
IoResult replace_atomically(const stdfs::path& target, Fill&& fill, const stdfs::path* recycle = nullptr) {
  if (auto ok = refuse_non_regular_target(target); !ok) {
    if (recycle) ::unlink(recycle->c_str());
    return ok;
  }

  const stdfs::path temp = temp_path_for(target);
  int err = fault_or(FsOp::CreateTemp, target);
  Fd file;
  bool recycled = false;
  if (err == 0 && recycle) {
    file.reset(take_recycled(*recycle, temp));
    recycled = file.get() >= 0;
  }
  if (err == 0 && !recycled) {
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) err = errno;
  }
  if (err != 0) {
    if (recycle) ::unlink(recycle->c_str());
    return std::unexpected(os_error(err));
  }

  auto fail = [&](IoError e) -> IoResult {
    file.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto written = fill(file.get()); !written) return fail(written.error());
  // A recycled file keeps its old bytes past the new end until it is cut there.
  if (recycled) {
    const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(file.get(), end) != 0) return fail(os_error(errno));
  }
  if (int sync_err = full_sync(file.get(), FsOp::SyncFile, target)) return fail(os_error(sync_err));
  file.reset();
  return rename_into_place(temp, target);
}

// Copies what remains of `in` to `out` in the kernel where the file system allows, else through a
// buffer.
IoResult copy_fd(int in, int out, const stdfs::path& target) {
  bool in_kernel = true;
  for (;;) {
    if (int err = fault_or(FsOp::Write, target)) return std::unexpected(os_error(err));
    if (in_kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        return std::unexpected(os_error(errno));
      }
      in_kernel = false;
    }
    static constexpr std::size_t kChunk = 1 << 16;
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (n == 0) return {};
      if (auto w = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), &target); !w) return w;
    }
  }
}

}  // namespace

std::string unix_nanos_text() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return "0";
  unsigned __int128 n = static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

IoResult write_all_fd(int fd, std::string_view bytes) { return write_all(fd, bytes, nullptr); }

IoResult write_file_atomic(const stdfs::path& target, std::string_view bytes) {
  return replace_atomically(target, [&](int fd) { return write_all(fd, bytes, &target); });
}

IoResult write_file_atomic_from(const stdfs::path& target, const std::function<void(const ByteSink&)>& produce,
                                const stdfs::path* recycle) {
  return replace_atomically(
      target,
      [&](int fd) {
        IoResult status;
        const ByteSink sink = [&](std::string_view piece) {
          if (status) status = write_all(fd, piece, &target);
        };
        produce(sink);
        return status;
      },
      recycle);
}

IoResult copy_file_atomic(const stdfs::path& target, const stdfs::path& source) {
  if (int err = fault_or(FsOp::Read, source)) return std::unexpected(os_error(err));
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  return replace_atomically(target, [&](int fd) { return copy_fd(in.get(), fd, target); });
}

IoResult link_file_atomic(const stdfs::path& target, const stdfs::path& source) {
  if (auto ok = refuse_non_regular_target(target); !ok) return ok;
  // The target shares the source's inode, mode and owner: only a private file of ours qualifies.
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    return copy_file_atomic(target, source);
  }
  const stdfs::path temp = temp_path_for(target);
  int err = fault_or(FsOp::Link, source);
  if (err == 0 && ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), 0) != 0) err = errno;
  if (err != 0) return copy_file_atomic(target, source);
  // The bytes were flushed when the source was written; the new name is flushed with its
  // directory.
  return rename_into_place(temp, target);
}

namespace {

struct TempFileParts {
  std::string_view target;  // the name the write was for
  pid_t writer = 0;
};

std::optional<TempFileParts> temp_file_parts(std::string_view name) {
  // ".{name}.{pid}.{nanos}.{counter}.tmp": the three numbers are the last dot-separated fields.
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - suffix.size());
  std::string_view numbers[3];
  for (int i = 2; i >= 0; --i) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    numbers[i] = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  for (std::string_view n : numbers) {
    if (n.empty() || n.size() > 39 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(numbers[0].data(), numbers[0].data() + numbers[0].size(), pid);
  if (ec != std::errc() || end != numbers[0].data() + numbers[0].size() || pid <= 0) return std::nullopt;
  return TempFileParts{rest, pid};
}

}  // namespace

std::optional<pid_t> temp_file_writer(std::string_view name) {
  auto parts = temp_file_parts(name);
  if (!parts) return std::nullopt;
  return parts->writer;
}

namespace {

// The executable a process runs, without the " (deleted)" that marks a replaced file: a writer
// started before an update of the program still counts as the program.
std::optional<std::string> executable_of(const std::string& proc_entry, int* error) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(proc_entry.c_str(), buf.data(), buf.size());
  if (n < 0) {
    *error = errno;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

// Whether `pid` may still be writing: this process, a process of the same executable, or one
// whose executable cannot be read (another user's, or hidden from us), which is left alone.
bool writer_alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  int self_error = 0, other_error = 0;
  static const std::optional<std::string> self = executable_of("/proc/self/exe", &self_error);
  const std::optional<std::string> other = executable_of(fmt::format("/proc/{}/exe", pid), &other_error);
  if (!other) return other_error != ENOENT && other_error != ESRCH;  // ENOENT: gone, or a zombie
  return !self || *other == *self;
}

// Removes the orphaned temporary files in `dir`, of every target or of `only` alone.
std::vector<std::string> remove_orphaned(const stdfs::path& dir, std::optional<std::string_view> only) {
  std::vector<std::string> removed;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return removed;
  const uid_t uid = ::geteuid();
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const std::optional<TempFileParts> parts = temp_file_parts(name);
    if (!parts || (only && parts->target != *only) || writer_alive(parts->writer)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace

std::vector<std::string> remove_orphaned_temp_files(const stdfs::path& dir) {
  return remove_orphaned(dir, std::nullopt);
}

std::vector<std::string> remove_orphaned_temp_files_of(const stdfs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty()) return {};
  return remove_orphaned(target.parent_path().empty() ? stdfs::path(".") : target.parent_path(), name);
}

IoResult ensure_private_dir(const stdfs::path& dir_in) {
  const stdfs::path dir = without_trailing_separator(dir_in);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    if (auto made = create_dirs_private(dir); !made) return made;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "expected a directory"));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if ((st.st_mode & 07777) == 0700) return {};
  if (int err = fchmod_retry(fd.get(), 0700)) return std::unexpected(os_error(err));
  return {};
}

IoResult ensure_regular_file(const stdfs::path& file) {
  auto opened = open_regular_private(file, O_RDONLY, nullptr);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ::close(*opened);
  return {};
}

[[nodiscard]] std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const stdfs::path& file) {
  std::optional<mode_t> previous;
  auto opened = open_regular_private(file, O_RDONLY, &previous);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ::close(*opened);
  return previous;
}

[[nodiscard]] std::expected<int, IoError> open_private_file(const stdfs::path& file, int flags) {
  auto opened = open_regular_private(file, flags, nullptr);
  if (!opened) return opened;
  // Non-blocking only so that a pipe or device could not stall the open.
  ::fcntl(*opened, F_SETFL, ::fcntl(*opened, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

namespace {

// Reads from the descriptor's offset to the end, at most `max_bytes` (over it: the error).
[[nodiscard]] std::expected<std::string, IoError> read_rest(int fd, std::uint64_t max_bytes,
                                                            std::uint64_t expected_size) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(expected_size, max_bytes)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes)
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidData, fmt::format("file is larger than {} bytes", max_bytes)));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

[[nodiscard]] std::expected<std::string, IoError> read_file(const stdfs::path& file) {
  return read_file_at_most(file, std::numeric_limits<std::uint64_t>::max());
}

[[nodiscard]] std::expected<std::string, IoError> read_file_at_most(const stdfs::path& file, std::uint64_t max_bytes) {
  if (int err = fault_or(FsOp::Read, file)) return std::unexpected(os_error(err));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st;
  const std::uint64_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return read_rest(fd.get(), max_bytes, size);
}

[[nodiscard]] std::expected<std::string, IoError> read_file_tail(const stdfs::path& file, std::uint64_t max_bytes) {
  if (int err = fault_or(FsOp::Read, file)) return std::unexpected(os_error(err));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t want = std::min(size, max_bytes);
  std::string out(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(size - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

IoResult remove_file(const stdfs::path& file) {
  if (int err = fault_or(FsOp::Remove, file)) return std::unexpected(os_error(err));
  if (::unlink(file.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace velmoran::core::fs
