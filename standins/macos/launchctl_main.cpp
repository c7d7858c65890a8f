// Stands in for launchctl: bootstrap, bootout, kickstart, print and list of per-user agents, kept in
// launchctl.state.json ({"services": {"gui/<uid>/<label>": {"plist": ..., "running": bool}}}).
// Every call is recorded in launchctl.calls; launchctl.control.json makes it fail or hang.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

using nlohmann::json;
namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "launchctl";

json load() {
  auto j = json::parse(st::read_state(kTool), nullptr, false);
  if (!j.is_object()) j = json::object();
  if (!j.contains("services") || !j["services"].is_object()) j["services"] = json::object();
  return j;
}

void save(const json& j) { st::write_state(kTool, j.dump(2)); }

// The Label of a property list: the <string> after <key>Label</key>.
std::string plist_label(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  auto k = text.find("<key>Label</key>");
  if (k == std::string::npos) return {};
  auto s = text.find("<string>", k);
  auto e = text.find("</string>", s);
  if (s == std::string::npos || e == std::string::npos) return {};
  return text.substr(s + 8, e - s - 8);
}

std::string label_of(const std::string& target) {
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

int not_found(const std::string& target) {
  std::fprintf(stderr, "Could not find service \"%s\" in domain for port\n", label_of(target).c_str());
  return 113;
}

int usage() {
  std::fputs("Usage: launchctl <subcommand> ... | help [subcommand]\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  json state = load();
  auto& services = state["services"];

  if (cmd == "bootstrap") {
    if (args.size() < 3) return usage();
    const std::string label = plist_label(args[2]);
    if (label.empty()) {
      std::fputs("Bootstrap failed: 5: Input/output error\n", stderr);
      return 5;
    }
    const std::string key = args[1] + "/" + label;
    if (services.contains(key)) {
      std::fputs("Bootstrap failed: 5: Input/output error\n", stderr);
      return 5;
    }
    services[key] = {{"plist", args[2]}, {"running", false}};
    save(state);
    return 0;
  }
  if (cmd == "bootout") {
    if (args.size() < 2) return usage();
    std::string key = args[1];
    if (args.size() >= 3) key = args[1] + "/" + plist_label(args[2]);
    if (!services.contains(key)) {
      std::fputs("Boot-out failed: 3: No such process\n", stderr);
      return 3;
    }
    services.erase(key);
    save(state);
    return 0;
  }
  if (cmd == "kickstart") {
    std::string target;
    bool print_pid = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-p") print_pid = true;
      else if (!args[i].starts_with("-")) target = args[i];
    }
    if (target.empty()) return usage();
    if (!services.contains(target)) return not_found(target);
    services[target]["running"] = true;
    save(state);
    if (print_pid) std::printf("%d\n", 40000 + static_cast<int>(target.size()));
    return 0;
  }
  if (cmd == "print") {
    if (args.size() < 2) return usage();
    if (!services.contains(args[1])) return not_found(args[1]);
    const auto& s = services[args[1]];
    std::printf("%s = {\n\tactive count = %d\n\tpath = %s\n\tstate = %s\n}\n", args[1].c_str(),
                s["running"].get<bool>() ? 1 : 0, s["plist"].get<std::string>().c_str(),
                s["running"].get<bool>() ? "running" : "not running");
    return 0;
  }
  if (cmd == "list") {
    std::puts("PID\tStatus\tLabel");
    for (auto it = services.begin(); it != services.end(); ++it)
      std::printf("%s\t0\t%s\n", it.value()["running"].get<bool>() ? "40000" : "-", label_of(it.key()).c_str());
    return 0;
  }
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", cmd.c_str());
  return usage();
}
