#include "standins/macos/standin_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  if (const char* d = std::getenv("VELMORAN_STANDIN_STATE_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".velmoran-standins";
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

void record_call(const std::string& tool, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  const std::string line = json(args).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open((state_dir() / (tool + ".calls")).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<int> apply_control(const std::string& tool, const std::vector<std::string>& args) {
  auto j = json::parse(slurp(state_dir() / (tool + ".control.json")), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (j.contains("only") && j["only"].is_string() && (args.empty() || args[0] != j["only"].get<std::string>()))
    return std::nullopt;
  if (j.contains("hang_seconds") && j["hang_seconds"].is_number())
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(j["hang_seconds"].get<double>() * 1000)));
  if (j.contains("fail_status") && j["fail_status"].is_number_integer()) {
    if (j.contains("fail_stderr") && j["fail_stderr"].is_string()) {
      std::string e = j["fail_stderr"].get<std::string>();
      std::fputs(e.c_str(), stderr);
    }
    return j["fail_status"].get<int>();
  }
  return std::nullopt;
}

std::string read_state(const std::string& tool) { return slurp(state_dir() / (tool + ".state.json")); }

void write_state(const std::string& tool, const std::string& json_text) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  const fs::path path = state_dir() / (tool + ".state.json");
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json_text;
  }
  fs::rename(tmp, path, ec);
}

}  // namespace velmoran::standins
