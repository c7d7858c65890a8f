// Stands in for launchctl: bootstrap, bootout, kickstart, print and list of per-user agents, kept in
// launchctl.state.json ({"services": {"gui/<uid>/<label>": {"plist": ..., "running": bool}}}). It
// answers as the logged-in user unless run by the osascript stand-in's administrator script.
// Every call is recorded in launchctl.calls; launchctl.control.json makes it fail or hang.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

using nlohmann::json;
namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "launchctl";
constexpr int kUsage = 64;
constexpr int kIoError = 5;
constexpr int kNoSuchProcess = 3;
constexpr int kNotFound = 113;

json load() {
  auto j = json::parse(st::read_state(kTool), nullptr, false);
  if (!j.is_object()) j = json::object();
  if (!j.contains("services") || !j["services"].is_object()) j["services"] = json::object();
  return j;
}

void save(const json& j) { st::write_state(kTool, j.dump(2)); }

// The Label of a property list: the <string> after <key>Label</key>.
std::string plist_label(const std::string& path) {
  const std::string text = st::read_file(path);
  auto k = text.find("<key>Label</key>");
  if (k == std::string::npos) return {};
  auto s = text.find("<string>", k);
  if (s == std::string::npos) return {};
  auto e = text.find("</string>", s);
  if (e == std::string::npos) return {};
  return text.substr(s + 8, e - s - 8);
}

struct Target {
  std::string domain;  // "gui/501"
  std::string uid;
  std::string label;  // empty for a domain target
};

// "gui/<uid>" or "gui/<uid>/<label>"; anything else is not a target the tool knows.
bool parse_target(const std::string& text, Target& t) {
  if (!text.starts_with("gui/")) return false;
  const auto slash = text.find('/', 4);
  t.uid = text.substr(4, slash == std::string::npos ? std::string::npos : slash - 4);
  if (t.uid.empty() || t.uid.find_first_not_of("0123456789") != std::string::npos) return false;
  t.domain = "gui/" + t.uid;
  if (slash != std::string::npos) {
    t.label = text.substr(slash + 1);
    if (t.label.empty()) return false;
  }
  return true;
}

int usage() {
  std::fputs("Usage: launchctl <subcommand> ... | help [subcommand]\n", stderr);
  return kUsage;
}

int bad_target() {
  std::fputs("Unrecognized target specifier.\n", stderr);
  return usage();
}

int not_found(const Target& t) {
  std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %s\n", t.label.c_str(), t.uid.c_str());
  return kNotFound;
}

int bootstrap_failed() {
  std::fputs("Bootstrap failed: 5: Input/output error\n", stderr);
  // Only a root run leaves out the hint.
  if (!st::simulated_admin()) std::fputs("Try re-running the command as root for richer errors.\n", stderr);
  return kIoError;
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
    Target t;
    if (args.size() != 3 || !parse_target(args[1], t) || !t.label.empty())
      return args.size() < 3 ? usage() : bad_target();
    const std::string label = plist_label(args[2]);
    // A missing or unreadable property list and an already loaded job fail alike.
    if (label.empty() || services.contains(t.domain + "/" + label)) return bootstrap_failed();
    services[t.domain + "/" + label] = {{"plist", args[2]}, {"running", false}};
    save(state);
    return 0;
  }
  if (cmd == "bootout") {
    Target t;
    if (args.size() < 2 || args.size() > 3) return usage();
    if (!parse_target(args[1], t)) return bad_target();
    if (args.size() == 3) {
      // bootout <domain> <plist>: a job that is not loaded fails as an input/output error.
      if (!t.label.empty()) return bad_target();
      t.label = plist_label(args[2]);
      if (t.label.empty() || !services.contains(t.domain + "/" + t.label)) {
        std::fputs("Boot-out failed: 5: Input/output error\n", stderr);
        return kIoError;
      }
    } else if (t.label.empty()) {
      return bad_target();
    } else if (!services.contains(args[1])) {
      std::fputs("Boot-out failed: 3: No such process\n", stderr);
      return kNoSuchProcess;
    }
    services.erase(t.domain + "/" + t.label);
    save(state);
    return 0;
  }
  if (cmd == "kickstart") {
    std::string target;
    bool print_pid = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-p")
        print_pid = true;
      else if (args[i] == "-k" || args[i] == "-s")
        continue;
      else if (args[i].starts_with("-") || !target.empty())
        return usage();
      else
        target = args[i];
    }
    Target t;
    if (target.empty()) return usage();
    if (!parse_target(target, t) || t.label.empty()) return bad_target();
    if (!services.contains(target)) return not_found(t);
    services[target]["running"] = true;
    save(state);
    if (print_pid) std::printf("%d\n", 40000 + static_cast<int>(target.size()));
    return 0;
  }
  if (cmd == "print") {
    Target t;
    if (args.size() != 2) return usage();
    if (!parse_target(args[1], t) || t.label.empty()) return bad_target();
    if (!services.contains(args[1])) {
      std::fputs("Bad request.\n", stderr);
      return not_found(t);
    }
    const auto& s = services[args[1]];
    const bool running = s.value("running", false);
    std::printf("%s = {\n\tactive count = %d\n\tpath = %s\n\tstate = %s\n}\n", args[1].c_str(), running ? 1 : 0,
                s.value("plist", std::string()).c_str(), running ? "running" : "not running");
    return 0;
  }
  if (cmd == "list") {
    std::puts("PID\tStatus\tLabel");
    for (auto it = services.begin(); it != services.end(); ++it) {
      const std::string& key = it.key();
      std::printf("%s\t0\t%s\n", it.value().value("running", false) ? "40000" : "-",
                  key.substr(key.rfind('/') + 1).c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", cmd.c_str());
  return usage();
}
