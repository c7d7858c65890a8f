#pragma once
// Numeric fields of /proc/<pid>/stat for the benches that watch the application's processes, numbered
// from 1 as proc(5) numbers them. The command name in field 2 may hold spaces and parentheses, so the
// fields are read after its last ')'.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmoran::bench {

// Fields 3 to `last` (field 3, the state letter, reads as 0); nullopt when the process is gone.
inline std::optional<std::vector<long long>> stat_fields(pid_t pid, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<long long> fields;
  std::string field;
  for (int i = 3; i <= last && rest >> field; ++i) fields.push_back(std::atoll(field.c_str()));
  if (static_cast<int>(fields.size()) < last - 2) return std::nullopt;
  return fields;
}

// User and system CPU time of a process, in clock ticks.
inline std::optional<long long> cpu_ticks(pid_t pid) {
  const auto f = stat_fields(pid, 15);
  if (!f) return std::nullopt;
  return (*f)[14 - 3] + (*f)[15 - 3];
}

// When the process started, in clock ticks after boot.
inline std::optional<long long> start_ticks(pid_t pid) {
  const auto f = stat_fields(pid, 22);
  if (!f) return std::nullopt;
  return (*f)[22 - 3];
}

}  // namespace velmoran::bench
