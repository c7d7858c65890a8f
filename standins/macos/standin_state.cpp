#include "standins/macos/standin_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmoran::standins {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path state_dir() {
  // A variable set to the empty string counts as unset, here and for HOME.
  if (const char* d = std::getenv("VELMORAN_STANDIN_STATE_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".velmoran-standins";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void record_call(const std::string& tool, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  // JSON escapes a newline inside an argument, so one call stays one line; invalid UTF-8 is
  // replaced because dump would otherwise throw.
  const std::string line = json(args).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open((state_dir() / (tool + ".calls")).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

json read_control(const std::string& tool) {
  auto j = json::parse(read_file(state_dir() / (tool + ".control.json")), nullptr, false);
  return j.is_object() ? j : json::object();
}

// The limits add up: all that are given must hold. One that is absent or not a string is ignored,
// so an empty control object applies to every call.
bool control_applies(const json& control, const std::vector<std::string>& args) {
  if (control.contains("only") && control["only"].is_string() &&
      (args.empty() || args[0] != control["only"].get<std::string>()))
    return false;
  if (control.contains("only_word") && control["only_word"].is_string() &&
      std::find(args.begin(), args.end(), control["only_word"].get<std::string>()) == args.end())
    return false;
  if (control.contains("only_containing") && control["only_containing"].is_string()) {
    const std::string part = control["only_containing"].get<std::string>();
    if (std::none_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(part) != std::string::npos; }))
      return false;
  }
  return true;
}

// The hang comes first and may stand alone: with no integer fail_status the tool sleeps, then
// answers normally. A fail_status of 0 still replaces the answer, since the result then holds a
// value.
std::optional<int> apply_control(const std::string& tool, const std::vector<std::string>& args) {
  const json j = read_control(tool);
  if (!control_applies(j, args)) return std::nullopt;
  if (j.contains("hang_seconds") && j["hang_seconds"].is_number())
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(j["hang_seconds"].get<double>() * 1000)));
  if (!j.contains("fail_status") || !j["fail_status"].is_number_integer()) return std::nullopt;
  for (const auto& [key, stream] : {std::pair{"fail_stdout", stdout}, std::pair{"fail_stderr", stderr}})
    if (j.contains(key) && j[key].is_string()) std::fputs(j[key].get<std::string>().c_str(), stream);
  return j["fail_status"].get<int>();
}

std::string read_state(const std::string& tool) { return read_file(state_dir() / (tool + ".state.json")); }

void write_state(const std::string& tool, const std::string& json_text) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  const fs::path path = state_dir() / (tool + ".state.json");
  // The temporary file sits in the same directory so that the rename can replace the old state in
  // one step; the process id keeps concurrent writers apart.
  const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json_text;
  }
  fs::rename(tmp, path, ec);
}

bool simulated_admin() {
  const char* v = std::getenv(kAdminVariable);
  return v && std::string(v) == "1";
}

}  // namespace velmoran::standins
