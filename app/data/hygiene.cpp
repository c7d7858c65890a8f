/*
 * Prepares the data directory for a start: it takes over a legacy directory, narrows file modes,
 * removes leftover temporary files and shortens logs. Migration has to run before anything creates
 * the data directory, since only then can one rename move it all. The mode walk and the temporary
 * file removal visit the same directories: the data directory and its real, unlinked private
 * subdirectories. Both log cuts take their text from tail_past_limit and differ in how they put it
 * back, by replacing the file or by overwriting it.
 */
#include "app/data/hygiene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "app/data/decision_log.h"
#include "app/platform/log/log.h"
#include "core/text/ascii.h"

namespace velmoran::app {

namespace fs = std::filesystem;

// False means the directory was not moved whole: a merge answers false too, even when it moved
// entries.
bool migrate_legacy_data_dir(const fs::path& data_dir) {
  if (!data_dir.has_parent_path() || data_dir.parent_path() == data_dir) return false;
  const fs::path legacy = data_dir.parent_path() / "com.velmoran.app";
  struct stat lst{};
  // A symbolic link in place of the legacy directory is never followed: it could lead anywhere.
  if (::lstat(legacy.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) return false;
  if (legacy.lexically_normal() == data_dir.lexically_normal()) return false;
  struct stat dst{};
  // A failed rename falls through to the merge.
  if (::lstat(data_dir.c_str(), &dst) != 0) {
    if (::rename(legacy.c_str(), data_dir.c_str()) == 0) {
      platform::log::info("migrated legacy data dir -> {}", data_dir.string());
      return true;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(legacy, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path target = data_dir / it->path().filename();
    struct stat tst{};
    // lstat also sees a dangling link, which rename would otherwise replace.
    if (::lstat(target.c_str(), &tst) == 0) continue;  // something of that name exists: keep it
    ::rename(it->path().c_str(), target.c_str());
  }
  return false;
}

// The first list is matched at the end, the second anywhere, for names with text after the dash:
// "store.json.bak-123" passes by ".json.bak-", "store.jsonx" by neither.
bool eligible_private_name(const std::string& raw) {
  const std::string name = core::text::ascii_lower(raw);
  for (const char* suffix : {".json", ".yaml", ".yml", ".log", ".json.bak", ".yaml.bak", ".json.corrupt"})
    if (name.ends_with(suffix)) return true;
  for (const char* part : {".json.bak-", ".yaml.bak-", ".json.corrupt-"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

void tighten_dir_files(const fs::path& dir, std::vector<TightenedFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!eligible_private_name(path.filename().string())) continue;
    auto r = core::fs::tighten_file_mode(path);
    // r is an error, or an optional that holds the old bits only when the mode was changed.
    if (r && r->has_value()) out.push_back({path, **r});
  }
}

namespace {

// The data directory's own subdirectories.
constexpr const char* kPrivateSubdirectories[] = {"runtime", "snapshots", "logs", "update-backups"};

// Each of them that is a directory; a symbolic link in place of one is neither tightened nor walked.
template <class F>
void each_private_subdirectory(const fs::path& data_dir, F&& f) {
  for (const char* name : kPrivateSubdirectories) {
    const fs::path sub = data_dir / name;
    struct stat st{};
    if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) f(sub);
  }
}

}  // namespace

std::vector<std::string> enforce_private_modes(const fs::path& data_dir) {
  std::vector<TightenedFile> list;
  tighten_dir_files(data_dir, list);
  each_private_subdirectory(data_dir, [&](const fs::path& sub) {
    (void)core::fs::ensure_private_dir(sub);
    tighten_dir_files(sub, list);
  });
  std::vector<std::string> lines;
  // Returning here keeps a start with nothing to tighten from creating runtime or writing to the
  // log.
  if (list.empty()) return lines;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  (void)core::fs::ensure_private_dir(data_dir / "runtime");
  for (const auto& entry : list) {
    // Names are logged relative to the data directory; a path that leads out of it, starting with
    // "..", is logged in full.
    fs::path rel = entry.path.lexically_relative(data_dir);
    const bool under = !rel.empty() && *rel.begin() != "..";
    std::string line = fmt::format("permissions: tightened {} 0o{:o} -> 0600", (under ? rel : entry.path).string(),
                                   static_cast<unsigned>(entry.previous_bits));
    append_core_decision_log(data_dir / "runtime", line);
    lines.push_back(std::move(line));
  }
  return lines;
}

void remove_leftover_temp_files(const fs::path& data_dir) {
  auto clean = [&](const fs::path& dir) {
    for (const auto& name : core::fs::remove_orphaned_temp_files(dir))
      platform::log::info("removed the leftover temporary file {}", (dir / name).lexically_relative(data_dir).string());
  };
  clean(data_dir);
  each_private_subdirectory(data_dir, clean);
}

void tighten_single_files(const fs::path& data_dir) {
  // Fixed paths, tightened without a log line; a missing file does not stop the rest.
  for (const char* rel : {"sysproxy-journal.json", "tun-proxy-journal.json", "panic.log", "runtime/config.yaml",
                          "runtime/core-descriptor.json", "runtime/core-decision.log", "runtime/core-stdio.log"})
    (void)core::fs::tighten_file_mode(data_dir / rel);
}

namespace {

// The last kLogTailLimit bytes of an open file longer than that, from a UTF-8 character boundary;
// none when the file is no longer.
[[nodiscard]] std::expected<std::optional<std::string>, core::IoError> tail_past_limit(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::IoError::from_errno(errno));
  // A file of exactly 262144 bytes is left alone; one of 262145 loses its first byte.
  if (static_cast<std::uintmax_t>(st.st_size) <= kLogTailLimit) return std::nullopt;
  std::string buf(kLogTailLimit, '\0');
  size_t got = 0;
  const off_t start = st.st_size - static_cast<off_t>(kLogTailLimit);
  while (got < buf.size()) {
    // A read may return less than asked, so the loop goes on from what it has.
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(core::IoError::from_errno(errno));
    // The file shrank after fstat; failing here keeps the callers from writing back a buffer
    // padded with zero bytes.
    if (r == 0) return std::unexpected(core::IoError::custom(core::IoErrorKind::Other, "failed to fill whole buffer"));
    got += static_cast<size_t>(r);
  }
  auto cont = [&](size_t i) { return i < buf.size() && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80; };
  size_t drop = 0;
  // Continuation bytes look like 10xxxxxx, and a UTF-8 character has at most three. A cut inside
  // E2 82 AC that leaves 82 AC drops two bytes.
  if (cont(0)) drop = !cont(1) ? 1 : (!cont(2) ? 2 : 3);
  buf.erase(0, drop);
  return buf;
}

}  // namespace

// A process that still has the old file open would go on writing to it after the replace;
// trim_log_tail_in_place is for that case.
core::fs::IoResult trim_log_tail(const fs::path& path) {
  auto fd = core::fs::open_private_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto tail = tail_past_limit(*fd);
  ::close(*fd);
  if (!tail) return std::unexpected(tail.error());
  if (!*tail) return {};
  return core::fs::write_file_atomic(path, **tail);
}

core::fs::IoResult trim_log_tail_in_place(const fs::path& path) {
  auto fd = core::fs::open_private_file(path, O_RDWR);
  if (!fd) return std::unexpected(fd.error());
  auto tail = tail_past_limit(*fd);
  core::fs::IoResult result;
  if (!tail) {
    result = std::unexpected(tail.error());
  } else if (*tail) {
    std::size_t put = 0;
    while (put < (*tail)->size()) {
      const ssize_t w = ::pwrite(*fd, (*tail)->data() + put, (*tail)->size() - put, static_cast<off_t>(put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = std::unexpected(core::IoError::from_errno(errno));
        break;
      }
      put += static_cast<std::size_t>(w);
    }
    // Shortening waits until the whole tail is written, so a failed write leaves the length as it
    // was.
    if (result && ::ftruncate(*fd, static_cast<off_t>((*tail)->size())) != 0)
      result = std::unexpected(core::IoError::from_errno(errno));
  }
  ::close(*fd);
  return result;
}

}  // namespace velmoran::app
