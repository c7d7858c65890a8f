// Stands in for open: each address or path given is handed on to nobody, only kept, in the order
// given, in open.state.json as {"opened": ["…", …]} (paths made absolute). A path that does not
// exist is refused as the tool refuses it, and nothing is kept. Every call is recorded in
// open.calls; open.control.json makes it fail or hang.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;
namespace fs = std::filesystem;

namespace {

// "scheme:" with a scheme of two or more letters, digits, '+', '-' or '.' starting with a letter (a
// single letter would be a drive, not a scheme).
bool is_url(std::string_view arg) {
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(arg[0])) return false;
  for (char c : arg.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call("open", args);
  if (auto status = st::apply_control("open", args)) return *status;
  // Only plain files, folders and addresses are modelled: the options (-a, -R, -W, …) are not.
  if (args.empty() || args[0].starts_with("-")) {
    std::fputs(
        "Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-h] [-s <partial SDK name>][-b <bundle identifier>] "
        "[-a <application>] [-u URL] [filenames] [--args arguments]\n",
        stderr);
    return 1;
  }
  std::vector<std::string> opened;
  for (const auto& arg : args) {
    if (is_url(arg)) {
      opened.push_back(arg);
      continue;
    }
    std::error_code ec;
    const fs::path path = fs::absolute(arg, ec);
    if (ec || !fs::exists(path, ec)) {
      std::fprintf(stderr, "The file %s does not exist.\n", path.lexically_normal().c_str());
      return 1;
    }
    opened.push_back(path.lexically_normal().string());
  }
  auto state = nlohmann::json::parse(st::read_state("open"), nullptr, false);
  if (!state.is_object() || !state.contains("opened") || !state["opened"].is_array())
    state = nlohmann::json{{"opened", nlohmann::json::array()}};
  for (auto& o : opened) state["opened"].push_back(std::move(o));
  st::write_state("open", state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}
