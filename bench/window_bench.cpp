// The window's first minute on the real display: how long from exec to the first painted frame,
// how much memory the application and its web processes hold once idle, and how much CPU they
// take while idle, with a bare WebKitGTK window showing a one-line page as the reference of the
// start and of the idle CPU, measured in the same run on the same display. A second reference, the
// bare window running the page's 2 s heartbeat (a message with reply to the native side), shows
// the least idle CPU that heartbeat allows on the machine.
//
//   window_bench [--app <executable>] [--runs <n>] [--settle <s>] [--idle <s>] [--timeline]
//
// Each run starts the program with a fresh HOME under an Xvfb display of its own (or the DISPLAY
// given), watches the screen, and ends the program's whole process tree. A frame counts as painted
// when the window's content (below its top 40 pixels, where a menu bar may be) shows more than one
// colour: the boot skeleton's blocks, or the reference page's line. The last line is the figure
// "start ratio: X" (median start of the application / median start of the bare window).
//
// With --timeline both programs run with the start marks of window_timeline_shim preloaded (exec,
// main, GTK, the web context and view, the page load's steps, WebKit's processes started and
// reaching their main, the CPU each process has used by the first painted frame), and the medians
// of both are printed side by side instead of the memory and idle figures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stat.h"

#include <fmt/core.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kContentTop = 40;

// ---- the bare reference window ----

constexpr const char* kBarePage = "<!doctype html><p style=\"margin:120px 60px;font:16px sans-serif\">Velmoran</p>";

// The page's heartbeat as the UI sends it: one message with reply every 2 s through a script
// message handler, answered at once. The idle figure of a bare window running it is the least any
// window with that heartbeat can take on this machine.
constexpr const char* kHeartbeatScript =
    "<script>setInterval(() => window.webkit.messageHandlers.velmoranIpc.postMessage("
    "JSON.stringify({cmd: 'diag_log', args: {line: '[heartbeat] alive'}})).then(JSON.parse).catch(() => {}), 2000);"
    "</script>";

gboolean answer_heartbeat(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int bare_window(int argc, char** argv, bool heartbeat) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (heartbeat) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmoranIpc", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velmoranIpc", G_CALLBACK(answer_heartbeat), nullptr);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string page = std::string(kBarePage) + (heartbeat ? kHeartbeatScript : "");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- processes ----

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (const auto f = velmoran::bench::stat_fields(static_cast<pid_t>(pid), 4))
      out[static_cast<pid_t>(pid)] = static_cast<pid_t>((*f)[4 - 3]);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> tree_of(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// The process's name; the status-menu helper, the same executable as the application, is told apart
// by its switch.
std::string name_of(pid_t pid) {
  std::string n = read_text(fmt::format("/proc/{}/comm", pid));
  while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
  if (read_text(fmt::format("/proc/{}/cmdline", pid)).find("--velmoran-native-tray") != std::string::npos)
    n += " status-menu helper";
  return n;
}

// Proportional set size in KiB.
long pss_kib(pid_t pid) {
  const std::string t = read_text(fmt::format("/proc/{}/smaps_rollup", pid));
  const auto at = t.find("\nPss:");
  return at == std::string::npos ? 0 : std::strtol(t.c_str() + at + 5, nullptr, 10);
}

// The proportional set size of the processes together as if no other program on the machine used
// their pages, in KiB: the pages of mapped files (libraries, fonts, shared memory) are divided
// among these processes only, by the page frames they map; the rest is their own PSS. On a shared
// machine other programs map the same libraries and lower the plain PSS; this figure stays what a
// quiet machine shows. Nothing when the page frames cannot be read (it takes CAP_SYS_ADMIN).
std::optional<double> alone_kib(const std::vector<pid_t>& pids) {
  std::map<std::uint64_t, int> users;
  std::vector<std::vector<std::uint64_t>> frames(pids.size());
  double other = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pids[i]));
    const int pagemap = ::open(fmt::format("/proc/{}/pagemap", pids[i]).c_str(), O_RDONLY);
    if (!smaps || pagemap < 0) {
      if (pagemap >= 0) ::close(pagemap);
      continue;
    }
    std::string line;
    unsigned long begin = 0, end = 0;
    bool file = false;
    long rss = 0;
    while (std::getline(smaps, line)) {
      unsigned long b = 0, e = 0;
      char path[2] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %1s", &b, &e, path) >= 2 &&
          line.find(':') > line.find(' ')) {
        begin = b;
        end = e;
        file = path[0] == '/';
        rss = 0;
      } else if (line.rfind("Rss:", 0) == 0) {
        rss = std::strtol(line.c_str() + 4, nullptr, 10);
      } else if (line.rfind("Pss:", 0) == 0) {
        if (!file) {
          other += static_cast<double>(std::strtol(line.c_str() + 4, nullptr, 10));
          continue;
        }
        if (rss == 0) continue;
        std::vector<std::uint64_t> entries((end - begin) / 4096);
        const auto want = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
        if (::pread(pagemap, entries.data(), static_cast<std::size_t>(want), static_cast<off_t>(begin / 4096 * 8)) !=
            want)
          continue;
        for (std::uint64_t v : entries) {
          if (!(v >> 63)) continue;
          const std::uint64_t frame = v & ((1ULL << 55) - 1);
          if (frame == 0) {
            ::close(pagemap);
            return std::nullopt;
          }
          frames[i].push_back(frame);
          ++users[frame];
        }
      }
    }
    ::close(pagemap);
  }
  double total = other;
  for (const auto& f : frames)
    for (std::uint64_t frame : f) total += 4.0 / users[frame];
  return total;
}

// User and system time in clock ticks, 0 for a process that is gone.
long long cpu_ticks(pid_t pid) { return velmoran::bench::cpu_ticks(pid).value_or(0); }

struct Child {
  pid_t pid = -1;
  fs::path home;
};

Child spawn_program(const std::vector<std::string>& argv, const std::string& display,
                    const std::vector<std::string>& extra_env = {}) {
  Child c;
  char tmpl[] = "/tmp/velmoran-window-bench-XXXXXX";
  c.home = ::mkdtemp(tmpl);
  fs::create_directories(c.home / ".runtime");
  fs::permissions(c.home / ".runtime", fs::perms::owner_all);
  // The environment of the end-to-end runs: nothing of the caller's session leaks in.
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + c.home.string(),
      "DISPLAY=" + display,
      "XDG_RUNTIME_DIR=" + (c.home / ".runtime").string(),
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
  };
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&c.pid, args[0], nullptr, &attr, args.data(), envp.data()) != 0) c.pid = -1;
  posix_spawnattr_destroy(&attr);
  return c;
}

void end_program(Child& c) {
  if (c.pid > 0) {
    const auto tree = tree_of(c.pid);
    ::kill(-c.pid, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(c.home, ec);
}

// ---- the screen ----

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The first mapped top-level window of at least 800 × 500 pixels.
std::optional<Rect> big_window(Display* dpy) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Rect> out;
  for (unsigned i = 0; i < count && !out; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    if (a.map_state == IsViewable && a.width >= 800 && a.height >= 500) out = Rect{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return out;
}

// Whether the window's content shows more than one colour.
bool painted(Display* dpy, const Rect& r) {
  const int h = r.height - kContentTop;
  if (h <= 0) return false;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x, r.y + kContentTop, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool more = false;
  for (int y = 0; y < h && !more; y += 2)
    for (int x = 0; x < r.width && !more; x += 2) more = XGetPixel(img, x, y) != first;
  XDestroyImage(img);
  return more;
}

struct StartFigures {
  double mapped_ms = -1, painted_ms = -1;
};

StartFigures watch_start(Display* dpy, Clock::time_point t0, std::chrono::seconds limit) {
  StartFigures f;
  const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  while (Clock::now() - t0 < limit) {
    XSync(dpy, False);
    if (auto r = big_window(dpy)) {
      if (f.mapped_ms < 0) f.mapped_ms = ms();
      if (painted(dpy, *r)) {
        f.painted_ms = ms();
        return f;
      }
    }
    std::this_thread::sleep_for(4ms);
  }
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU taken by a program's process tree over `seconds`, in % of one core: the whole and by process
// name.
struct IdleCpu {
  double total = 0;
  std::map<std::string, double> parts;
};

IdleCpu idle_cpu(pid_t root, std::chrono::seconds seconds) {
  std::map<pid_t, long long> before;
  for (pid_t p : tree_of(root)) before[p] = cpu_ticks(p);
  const auto c0 = Clock::now();
  std::this_thread::sleep_for(seconds);
  const double elapsed = std::chrono::duration<double>(Clock::now() - c0).count();
  const auto percent = [&](long long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  };
  IdleCpu out;
  long long total_ticks = 0;
  std::map<std::string, long long> ticks_of;
  for (pid_t p : tree_of(root)) {
    // A process that came up during the measurement counts from zero.
    const long long ticks = cpu_ticks(p) - (before.contains(p) ? before[p] : 0);
    total_ticks += ticks;
    ticks_of[name_of(p)] += ticks;
  }
  out.total = percent(total_ticks);
  for (const auto& [name, ticks] : ticks_of) out.parts[name] = percent(ticks);
  return out;
}

// ---- the display ----

struct Xvfb {
  pid_t pid = -1;
  std::string display;
};

Xvfb start_xvfb() {
  Xvfb x;
  int fds[2];
  if (::pipe(fds) != 0) return x;
  x.pid = ::fork();
  if (x.pid == 0) {
    // The read end may itself be descriptor 3: closed first, so that the write end lands there.
    ::close(fds[0]);
    if (fds[1] != 3) {
      ::dup2(fds[1], 3);
      ::close(fds[1]);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-nolisten", "unix",
             nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[32] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n <= 0) return x;
  x.display = ":" + std::string(buf, static_cast<std::size_t>(n));
  while (!x.display.empty() && (x.display.back() == '\n')) x.display.pop_back();
  return x;
}

// ---- the start timeline ----

double monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// When a process started, in CLOCK_MONOTONIC milliseconds (the kernel counts it in ticks since boot,
// suspended time included).
double process_start_ms(pid_t pid) {
  const auto ticks = velmoran::bench::start_ticks(pid);
  if (!ticks) return -1;
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const double suspended =
      static_cast<double>(boot.tv_sec - mono.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec - mono.tv_nsec) / 1e6;
  return static_cast<double>(*ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) - suspended;
}

// What a process of the measured tree is, from its command line; empty for a fork on its way to an
// exec and for anything else.
std::string process_kind(pid_t pid, bool root) {
  std::string cmd = read_text(fmt::format("/proc/{}/cmdline", pid));
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  if (cmd.find("WebKitWebProcess") != std::string::npos) return "web process";
  if (cmd.find("WebKitNetworkProcess") != std::string::npos) return "network process";
  if (root) return "program";
  if (cmd.find("--velmoran-native-tray") != std::string::npos) return "status menu helper";
  return {};
}

using Stages = std::map<std::string, double>;  // stage → milliseconds after the exec, or CPU milliseconds

Stages timeline_run(Display* dpy, const std::vector<std::string>& argv, const std::string& display,
                    const std::string& shim) {
  static int serial = 0;
  const fs::path marks = fs::temp_directory_path() / fmt::format("velmoran-timeline-{}-{}.txt", ::getpid(), ++serial);
  const double t0 = monotonic_ms();
  const auto start = Clock::now();
  Child c = spawn_program(argv, display, {"LD_PRELOAD=" + shim, "VELMORAN_TIMELINE_FILE=" + marks.string()});
  Stages st;
  std::map<pid_t, std::string> kinds;
  const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  double until = 30000;
  while (ms() < until) {
    for (pid_t p : tree_of(c.pid)) {
      if (kinds.count(p)) continue;
      std::string kind = process_kind(p, p == c.pid);
      if (kind.empty()) continue;
      if (kind != "program") st.emplace(kind + " started", process_start_ms(p) - t0);
      kinds[p] = std::move(kind);
    }
    XSync(dpy, False);
    if (auto r = big_window(dpy)) {
      st.emplace("window mapped (screen)", ms());
      if (!st.count("first painted frame") && painted(dpy, *r)) {
        st["first painted frame"] = ms();
        for (const auto& [p, kind] : kinds)
          st["cpu by the first frame: " + kind] +=
              static_cast<double>(cpu_ticks(p)) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        until = ms() + 500;  // the marks that follow closely
      }
    }
    std::this_thread::sleep_for(4ms);
  }
  end_program(c);
  std::istringstream in(read_text(marks));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double at = 0;
    pid_t pid = 0;
    std::string comm, what;
    if (!(fields >> at >> pid >> comm) || !std::getline(fields >> std::ws, what)) continue;
    const auto kind = kinds.find(pid);
    if (kind == kinds.end()) continue;
    st.emplace(kind->second == "program" ? what : kind->second + " " + what, at - t0);
  }
  std::error_code ec;
  fs::remove(marks, ec);
  return st;
}

void print_timeline(const std::map<std::string, std::vector<double>>& bare,
                    const std::map<std::string, std::vector<double>>& app) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto* side : {&bare, &app})
    for (const auto& [stage, values] : *side) {
      if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.second == stage; })) continue;
      const bool cpu = stage.rfind("cpu ", 0) == 0;
      double key = 1e12;
      for (const auto* other : {&bare, &app})
        if (auto it = other->find(stage); it != other->end()) key = std::min(key, median(it->second));
      rows.push_back({cpu ? 1e13 + key : key, stage});
    }
  std::sort(rows.begin(), rows.end());
  auto cell = [](const std::map<std::string, std::vector<double>>& side, const std::string& stage) {
    auto it = side.find(stage);
    return it == side.end() ? std::string("-") : fmt::format("{:.0f}", median(it->second));
  };
  fmt::print("{:<44} {:>8} {:>8}   (ms after exec; medians)\n", "stage", "bare", "app");
  for (const auto& [_, stage] : rows) fmt::print("{:<44} {:>8} {:>8}\n", stage, cell(bare, stage), cell(app, stage));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-window") == 0)
    return bare_window(argc, argv, argc > 2 && std::strcmp(argv[2], "--heartbeat") == 0);

  std::string app = VELMORAN_APP;
  int runs = 5;
  int settle_s = 8, idle_s = 10;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--timeline") {
      timeline = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--app")
      app = argv[++i];
    else if (a == "--runs")
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--settle")
      settle_s = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle")
      idle_s = std::max(1, std::atoi(argv[++i]));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  Xvfb xvfb;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  Display* dpy = display.empty() ? nullptr : XOpenDisplay(display.c_str());
  // A display of its own; tried again when the number Xvfb chose was taken by another one starting
  // at the same time.
  for (int attempt = 0; !dpy && display.empty() && attempt < 5; ++attempt) {
    xvfb = start_xvfb();
    if (!xvfb.display.empty()) dpy = XOpenDisplay(xvfb.display.c_str());
    if (dpy) break;
    if (xvfb.pid > 0) {
      ::kill(xvfb.pid, SIGTERM);
      ::waitpid(xvfb.pid, nullptr, 0);
    }
    std::this_thread::sleep_for(500ms);
  }
  if (dpy && display.empty()) display = xvfb.display;
  if (!dpy) {
    std::fprintf(stderr, "window_bench: no display (%s)\n", display.empty() ? xvfb.display.c_str() : display.c_str());
    return 1;
  }

  // Windows come and go while the screen is watched: a request about one that is gone is no error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  if (timeline) {
    std::map<std::string, std::vector<double>> bare_stages, app_stages;
    for (int run = 0; run < runs; ++run) {
      for (const auto& [stage, v] : timeline_run(dpy, {self, "--bare-window"}, display, VELMORAN_TIMELINE_SHIM))
        bare_stages[stage].push_back(v);
      std::this_thread::sleep_for(300ms);
      for (const auto& [stage, v] : timeline_run(dpy, {app}, display, VELMORAN_TIMELINE_SHIM))
        app_stages[stage].push_back(v);
      std::this_thread::sleep_for(300ms);
    }
    XCloseDisplay(dpy);
    if (xvfb.pid > 0) {
      ::kill(xvfb.pid, SIGTERM);
      ::waitpid(xvfb.pid, nullptr, 0);
    }
    const auto& bp = bare_stages["first painted frame"];
    const auto& ap = app_stages["first painted frame"];
    if (bp.empty() || ap.empty()) {
      std::fprintf(stderr, "window_bench: no painted frame (application %zu of %d, bare %zu of %d)\n", ap.size(), runs,
                   bp.size(), runs);
      return 1;
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    print_timeline(bare_stages, app_stages);
    fmt::print("runs {}, load average {:.1f} at the end\n", runs, load[0]);
    fmt::print("start ratio: {:.2f}\n", median(ap) / median(bp));
    return 0;
  }

  std::vector<double> app_paint, app_map, bare_paint;
  std::vector<double> memory_mib, alone_mib, cpu_percent, bare_cpu, heartbeat_cpu;
  std::map<std::string, std::vector<double>> memory_parts, cpu_parts;
  for (int run = 0; run < runs; ++run) {
    // The reference first, then the application, so that both meet the same warm caches.
    // Each reference is also left alone as long as the application is, for its idle CPU.
    for (const bool heartbeat : {false, true}) {
      const auto t0 = Clock::now();
      std::vector<std::string> argv{self, "--bare-window"};
      if (heartbeat) argv.emplace_back("--heartbeat");
      Child bare = spawn_program(argv, display);
      const auto f = watch_start(dpy, t0, 30s);
      if (f.painted_ms >= 0) {
        if (!heartbeat) bare_paint.push_back(f.painted_ms);
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        (heartbeat ? heartbeat_cpu : bare_cpu).push_back(idle_cpu(bare.pid, std::chrono::seconds(idle_s)).total);
      }
      end_program(bare);
      std::this_thread::sleep_for(300ms);
    }
    const auto t0 = Clock::now();
    Child velmoran = spawn_program({app}, display);
    const auto f = watch_start(dpy, t0, 30s);
    if (f.painted_ms >= 0) {
      app_paint.push_back(f.painted_ms);
      app_map.push_back(f.mapped_ms);
      // Memory and idle CPU after every start: the window open and left alone. One sample of each
      // per run varies with the machine's load; their medians over the runs are the figures.
      std::this_thread::sleep_for(std::chrono::seconds(settle_s));
      const auto tree = tree_of(velmoran.pid);
      long total = 0;
      std::map<std::string, long> parts;
      for (pid_t p : tree) {
        const long k = pss_kib(p);
        total += k;
        parts[name_of(p)] += k;
      }
      memory_mib.push_back(total / 1024.0);
      if (const auto alone = alone_kib(tree)) alone_mib.push_back(*alone / 1024.0);
      for (const auto& [name, k] : parts) memory_parts[name].push_back(k / 1024.0);
      const auto cpu = idle_cpu(velmoran.pid, std::chrono::seconds(idle_s));
      cpu_percent.push_back(cpu.total);
      for (const auto& [name, share] : cpu.parts) cpu_parts[name].push_back(share);
    }
    end_program(velmoran);
    std::this_thread::sleep_for(300ms);
  }
  XCloseDisplay(dpy);
  if (xvfb.pid > 0) {
    ::kill(xvfb.pid, SIGTERM);
    ::waitpid(xvfb.pid, nullptr, 0);
  }
  if (app_paint.empty() || bare_paint.empty()) {
    std::fprintf(stderr, "window_bench: no painted frame (application %zu of %d, bare %zu of %d)\n", app_paint.size(),
                 runs, bare_paint.size(), runs);
    return 1;
  }

  std::string parts;
  for (const auto& [name, mib] : memory_parts)
    parts += fmt::format("{}{} {:.1f}", parts.empty() ? "" : ", ", name, median(mib));
  fmt::print("first painted frame: {:.0f} ms (window mapped at {:.0f} ms), bare window {:.0f} ms; median of {}\n",
             median(app_paint), median(app_map), median(bare_paint), runs);
  const std::string alone =
      alone_mib.empty() ? "" : fmt::format("; as if alone on the machine {:.1f} MiB", median(alone_mib));
  fmt::print("idle memory: {:.1f} MiB PSS ({}){}; median of {}, {} s after the first frame\n", median(memory_mib),
             parts, alone, memory_mib.size(), settle_s);
  std::string cpu_text;
  for (const auto& [name, shares] : cpu_parts)
    cpu_text += fmt::format("{}{} {:.2f}", cpu_text.empty() ? "" : ", ", name, median(shares));
  double load[3] = {};
  const std::string load_text =
      ::getloadavg(load, 3) == 3 ? fmt::format("; load average {:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]) : "";
  fmt::print("idle cpu: {:.2f} % of one core over {} s ({}); median of {}{}\n", median(cpu_percent), idle_s, cpu_text,
             cpu_percent.size(), load_text);
  fmt::print("idle cpu of the bare window: {:.2f} %, with the page's 2 s heartbeat {:.2f} %\n", median(bare_cpu),
             median(heartbeat_cpu));
  fmt::print("start ratio: {:.2f}\n", median(app_paint) / median(bare_paint));
  return 0;
}
