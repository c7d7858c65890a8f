#include "app/platform/process/identity.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace velmoran::platform {

namespace {

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The state letter and the start time of /proc/<pid>/stat.
struct StatFields {
  char state = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<StatFields> read_stat(pid_t pid) {
  if (pid < 1) return std::nullopt;
  std::ifstream in(proc_file(pid, "stat"));
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses itself: the fields that
  // follow begin after the last ')'. The first of them is field 3 (the state); the start time is field 22.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  StatFields fields;
  fields.state = text[close + 2];
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t end = text.find(' ', pos);
    if (pos >= text.size()) return std::nullopt;
    if (field == 22) {
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      std::uint64_t ticks = 0;
      auto [p, ec] = std::from_chars(text.data() + pos, text.data() + stop, ticks);
      if (ec != std::errc() || p != text.data() + stop) return std::nullopt;
      fields.start_ticks = ticks;
      return fields;
    }
    if (end == std::string::npos) return std::nullopt;
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  auto fields = read_stat(pid);
  if (!fields) return std::nullopt;
  return fields->start_ticks;
}

bool process_lives(const ProcessIdentity& expected) {
  // A zombie has ended: its sockets are closed, whoever binds its port is someone else.
  const auto fields = read_stat(expected.pid);
  return fields && fields->state != 'Z' && fields->start_ticks == expected.start_ticks;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  if (pid < 1) return std::nullopt;
  char buf[4096];
  const std::string link = proc_file(pid, "exe");
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // A replaced or removed executable is reported with this mark: it no longer names the file that runs.
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  auto start = process_start_ticks(pid);
  auto exe = process_executable(pid);
  if (!start || !exe) return std::nullopt;
  // The start time read again: the executable read above belongs to the same process.
  auto again = process_start_ticks(pid);
  if (!again || *again != *start) return std::nullopt;
  return ProcessIdentity{pid, std::move(*exe), *start};
}

bool process_is(const ProcessIdentity& expected) {
  const auto now = process_identity(expected.pid);
  if (!now || now->start_ticks != expected.start_ticks) return false;
  std::error_code ec;
  const auto want = std::filesystem::canonical(expected.executable, ec);
  if (ec) return false;
  return std::filesystem::equivalent(now->executable, want, ec) && !ec;
}

}  // namespace velmoran::platform
