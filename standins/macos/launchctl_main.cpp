// Stands in for launchctl: bootstrap, bootout, kickstart, print and list of per-user agents, kept in
// launchctl.state.json ({"services": {"gui/<uid>/<label>": {"plist": ..., "running": bool, "pid": n,
// "start": "..."}}}). A job's program really runs: kickstart (and bootstrap of a job with RunAtLoad)
// starts the property list's ProgramArguments as a detached process in a session of its own, with
// /dev/null as standard input and StandardOutPath / StandardErrorPath appended to, as launchd does;
// bootout ends a running job's process with SIGTERM. It answers as the logged-in user unless run by
// the osascript stand-in's administrator script. Every call is recorded in launchctl.calls;
// launchctl.control.json makes it fail or hang.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// The value element that follows <key>KEY</key>: the text of a <string>, "true"/"false" for the
// booleans, or the <string> items of an <array> joined by NUL characters.
struct PlistJob {
  std::vector<std::string> program;
  std::string out_path, err_path;
  bool run_at_load = false;
};

PlistJob plist_job(const std::string& path) {
  const std::string text = st::read_file(path);
  PlistJob job;
  auto value_after = [&](const std::string& key) -> std::string_view {
    const std::string k = "<key>" + key + "</key>";
    auto at = text.find(k);
    if (at == std::string::npos) return {};
    return std::string_view(text).substr(at + k.size());
  };
  auto string_of = [](std::string_view v) -> std::string {
    while (!v.empty() && (v.front() == '\n' || v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.starts_with("<string>")) return {};
    auto end = v.find("</string>");
    if (end == std::string_view::npos) return {};
    return xml_unescape(v.substr(8, end - 8));
  };
  job.out_path = string_of(value_after("StandardOutPath"));
  job.err_path = string_of(value_after("StandardErrorPath"));
  job.run_at_load = value_after("RunAtLoad").find("<true/>") < 3;
  std::string_view args = value_after("ProgramArguments");
  auto open = args.find("<array>");
  auto close = args.find("</array>");
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string_view items = args.substr(open + 7, close - open - 7);
    for (;;) {
      auto s = items.find("<string>");
      if (s == std::string_view::npos) break;
      auto e = items.find("</string>", s);
      if (e == std::string_view::npos) break;
      job.program.push_back(xml_unescape(items.substr(s + 8, e - s - 8)));
      items.remove_prefix(e + 9);
    }
  }
  return job;
}

// The start time of a process (field 22 of /proc/<pid>/stat), to tell it from a later one that
// reuses its pid; empty when the process is gone.
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // State is field 3; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && field == "Z") return {};
    if (i == 22) return field;
  }
  return {};
}

bool job_alive(const json& service) {
  const pid_t pid = service.value("pid", 0);
  return pid > 0 && start_time_of(pid) == service.value("start", std::string("-"));
}

// Starts the job's program detached (its own session, not a child of anyone who waits for it);
// answers its pid, or 0 when it could not be started.
pid_t start_job(const PlistJob& job) {
  if (job.program.empty()) return 0;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
  const pid_t middle = ::fork();
  if (middle < 0) return 0;
  if (middle == 0) {
    ::setsid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      auto out_fd = [](const std::string& path) {
        return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      };
      int out = out_fd(job.out_path);
      int err = job.err_path == job.out_path ? ::dup(out) : out_fd(job.err_path);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close_range(3, ~0U, 0);
      std::vector<char*> argv;
      for (const auto& a : job.program) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t pid = 0;
  if (::read(pipe_fds[0], &pid, sizeof pid) != sizeof pid) pid = 0;
  ::close(pipe_fds[0]);
  ::waitpid(middle, nullptr, 0);
  return pid > 0 ? pid : 0;
}

void run_job(json& service) {
  const pid_t pid = start_job(plist_job(service.value("plist", std::string())));
  service["running"] = pid > 0;
  service["pid"] = pid;
  service["start"] = pid > 0 ? start_time_of(pid) : std::string();
}

void end_job(json& service) {
  if (job_alive(service)) ::kill(service.value("pid", 0), SIGTERM);
  service["running"] = false;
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
    json job = {{"plist", args[2]}, {"running", false}};
    if (plist_job(args[2]).run_at_load) run_job(job);
    services[t.domain + "/" + label] = job;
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
    end_job(services[t.domain + "/" + t.label]);
    services.erase(t.domain + "/" + t.label);
    save(state);
    return 0;
  }
  if (cmd == "kickstart") {
    std::string target;
    bool print_pid = false;
    bool kill_first = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-p")
        print_pid = true;
      else if (args[i] == "-k")
        kill_first = true;
      else if (args[i] == "-s")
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
    json& job = services[target];
    // Without -k a running job is left alone.
    if (kill_first) end_job(job);
    if (!job_alive(job)) run_job(job);
    save(state);
    if (print_pid) std::printf("%d\n", job.value("pid", 0));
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
    const bool running = job_alive(s);
    const std::string pid_line = running ? "\tpid = " + std::to_string(s.value("pid", 0)) + "\n" : "";
    std::printf("%s = {\n\tactive count = %d\n\tpath = %s\n%s\tstate = %s\n}\n", args[1].c_str(), running ? 1 : 0,
                s.value("plist", std::string()).c_str(), pid_line.c_str(), running ? "running" : "not running");
    return 0;
  }
  if (cmd == "list") {
    std::puts("PID\tStatus\tLabel");
    for (auto it = services.begin(); it != services.end(); ++it) {
      const std::string& key = it.key();
      const std::string pid = job_alive(it.value()) ? std::to_string(it.value().value("pid", 0)) : "-";
      std::printf("%s\t0\t%s\n", pid.c_str(), key.substr(key.rfind('/') + 1).c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", cmd.c_str());
  return usage();
}
