// The application at rest with its status menu showing the live speed: the real executable on a
// virtual display of its own, with the stand-in engine left by a "light quit" (adopted at start-up,
// so the status item's traffic feed runs and the speed title changes every second, in the
// status-menu helper). The figure is the CPU time of the application and of its helper over 60 s,
// as a percentage of one core (the goal is under 1 %); the web and network processes of the window
// are printed beside it. A second minute follows with the main window closed by the user (the
// window manager's close request, which hides the window to the status menu), so that the status
// menu's own cost shows apart from the open page's repaints.
//
//   tray_speed_bench [--app <executable>] [--display :N]
//     --app: another build of the application, for comparisons; --display: the virtual display's
//     number, on a machine whose displays are shared out (else Xvfb takes the first free one)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/engine/descriptor.h"
#include "app/engine/http.h"
#include "app/engine/processes.h"
#include "app/platform/process/process.h"
#include "bench/proc_stat.h"

// After the project's headers: Xlib defines `Status` as a macro, which would rename their types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmoran::platform::Child;
using velmoran::platform::ProcessSpec;

namespace {

const fs::path kBuild = fs::path(VELMORAN_APP).parent_path().parent_path();
const fs::path kEngine = kBuild / "standins/engine/mihomo";

std::uint16_t free_port() { return velmoran::app::engine::free_loopback_port().value_or(0); }

// One request through the engine's mixed port (to the engine's own controller), so that traffic
// flows and the speed title changes. The application's own loopback client, with the mixed port as
// its proxy; the answer itself does not matter.
void request_through(std::uint16_t mixed_port, std::uint16_t controller) {
  velmoran::app::engine::HttpOptions options;
  options.overall = std::chrono::seconds(5);
  options.proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  options.headers = {"Authorization: Bearer bench-secret"};
  (void)velmoran::app::engine::http_request(fmt::format("http://127.0.0.1:{}/version", controller), options);
}

using velmoran::bench::cpu_ticks;

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream after(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    after >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<int> child_with_argument(int parent, const std::string& argument) {
  for (int pid : children_of(parent))
    if (file_text(fmt::format("/proc/{}/cmdline", pid)).find(argument) != std::string::npos) return pid;
  return std::nullopt;
}

// The largest mapped top-level window titled `title`: on a display without a window manager the
// top-level windows are the root's children.
std::optional<Window> mapped_window(Display* x, const std::string& title) {
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> best;
  long best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    const bool named = XFetchName(x, children[i], &name) && name && title == name;
    if (name) XFree(name);
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (named && area > best_area) {
      best = children[i];
      best_area = area;
    }
  }
  if (children) XFree(children);
  return best;
}

// What the window manager sends when the user presses a window's close button: WM_DELETE_WINDOW,
// which the application handles as a close request (the main window hides to the status menu).
// Destroying the window instead would skip that path. True once the window is no longer mapped.
bool close_like_the_user(const std::string& display_name, const std::string& title) {
  Display* x = XOpenDisplay(display_name.c_str());
  if (!x) return false;
  // A window destroyed meanwhile answers with an error, which must not end the bench.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool closed = false;
  if (const auto window = mapped_window(x, title)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, *window, False, NoEventMask, &event);
    XFlush(x);
    for (int i = 0; i < 50 && !closed; ++i) {
      std::this_thread::sleep_for(100ms);
      XWindowAttributes attributes;
      closed = !XGetWindowAttributes(x, *window, &attributes) || attributes.map_state != IsViewable;
    }
  }
  XCloseDisplay(x);
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app_program = VELMORAN_APP;
  std::optional<std::string> display_number;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--app") app_program = argv[i + 1];
    if (std::string(argv[i]) == "--display") display_number = argv[i + 1];
  }
  char tmpl[] = "/tmp/velmoran-tray-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  const fs::path data = home / "Library/Application Support/com.norvale.velmoran";
  fs::create_directories(data / "runtime");
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "VELMORAN_MIHOMO_BIN=" + kEngine.string()};

  // A virtual display for the application.
  ProcessSpec xvfb;
  xvfb.program = "/usr/bin/Xvfb";
  xvfb.args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  if (display_number) xvfb.args.insert(xvfb.args.begin(), *display_number);
  auto display = Child::spawn(xvfb, false);
  if (!display) {
    std::fprintf(stderr, "no Xvfb: %s\n", display.error().c_str());
    return 1;
  }
  std::string number;
  for (char c; ::read(display->stdout_fd(), &c, 1) == 1 && c != '\n';) number += c;
  env.push_back("DISPLAY=:" + number);

  // The engine a light quit left behind, with its descriptor.
  const std::uint16_t ctl = free_port();
  const std::uint16_t mixed = free_port();
  const fs::path engine_home = home / "engine";
  fs::create_directories(engine_home);
  std::ofstream(engine_home / "config.yaml")
      << "mixed-port: " << mixed << "\nexternal-controller: 127.0.0.1:" << ctl << "\nsecret: bench-secret\n";
  ProcessSpec engine_spec;
  engine_spec.program = kEngine;
  engine_spec.args = {"-d", engine_home.string(), "-f", (engine_home / "config.yaml").string()};
  engine_spec.env = env;
  auto engine = Child::spawn(engine_spec, false);
  if (!engine) return 1;
  std::this_thread::sleep_for(1s);
  std::ofstream(velmoran::app::engine::descriptor_path(data / "runtime")) << velmoran::app::engine::descriptor_text(
      {ctl, "bench-secret", static_cast<std::uint32_t>(engine->pid()), kEngine, std::nullopt});

  ProcessSpec app_spec;
  app_spec.program = app_program;
  app_spec.env = env;
  auto app = Child::spawn(app_spec, false);
  if (!app) return 1;
  // Start-up settles (the window, the adoption, the helper) before the measurement.
  std::this_thread::sleep_for(15s);
  const auto helper = child_with_argument(app->pid(), "--velmoran-native-tray");
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  auto total = [&] { return cpu_ticks(app->pid()).value_or(0) + (helper ? cpu_ticks(*helper).value_or(0) : 0); };

  // One minute of traffic of a different size every second (the title changes with each sample):
  // the CPU of the application alone, with its helper, and of the window's own processes (web,
  // network) by name, over that minute.
  struct Minute {
    double seconds = 0;
    long long app = 0;
    long long total = 0;
    std::map<std::string, long long> others;
  };
  auto minute = [&] {
    Minute m;
    const auto app_before = cpu_ticks(app->pid()).value_or(0);
    const auto before = total();
    std::map<int, long long> others_before;
    for (int pid : children_of(app->pid()))
      if (!helper || pid != *helper) others_before[pid] = cpu_ticks(pid).value_or(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
      for (int j = 0; j <= i % 5; ++j) request_through(mixed, ctl);
      std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.app = cpu_ticks(app->pid()).value_or(0) - app_before;
    m.total = total() - before;
    for (const auto& [pid, ticks] : others_before) {
      std::string name = file_text(fmt::format("/proc/{}/comm", pid));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      m.others[name] += cpu_ticks(pid).value_or(ticks) - ticks;
    }
    return m;
  };

  const Minute open = minute();
  // The memory of the application and of its helper at the end of the minute, in KiB.
  const auto pss_kib = [&](int pid) -> long {
    const std::string t = file_text(fmt::format("/proc/{}/smaps_rollup", pid));
    const auto at = t.find("\nPss:");
    return at == std::string::npos ? -1 : std::strtol(t.c_str() + at + 5, nullptr, 10);
  };
  const long app_pss = pss_kib(app->pid());
  const long helper_pss = helper ? pss_kib(*helper) : -1;
  const bool open_alive = !app->try_wait();

  // The user closes the main window; the hide settles before the second minute.
  const bool closed = open_alive && close_like_the_user(":" + number, "Velmoran");
  std::optional<Minute> hidden;
  if (closed) {
    std::this_thread::sleep_for(3s);
    hidden = minute();
  }
  const bool app_alive = open_alive && !app->try_wait();

  app->kill_group();
  if (helper) ::kill(*helper, SIGKILL);
  engine->kill_group();
  display->kill_group();
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!app_alive) {
    std::fprintf(stderr, "the application ended during the measurement\n");
    return 1;
  }
  const auto percent_of = [&](long long ticks, double seconds) {
    return 100.0 * static_cast<double>(ticks) / ticks_per_second / seconds;
  };
  std::printf("helper: %s\n", helper ? "running" : "none (in-process item)");
  for (const auto& [name, ticks] : open.others)
    std::printf("window's %s: %.2f %%\n", name.c_str(), percent_of(ticks, open.seconds));
  std::printf("application alone: %.2f %%\n", percent_of(open.app, open.seconds));
  std::printf("memory: application %.1f MiB PSS", app_pss / 1024.0);
  if (helper_pss >= 0) std::printf(", helper %.1f MiB PSS", helper_pss / 1024.0);
  std::printf("\n");
  if (hidden) {
    std::printf("window closed: application alone %.2f %%", percent_of(hidden->app, hidden->seconds));
    for (const auto& [name, ticks] : hidden->others)
      std::printf(", window's %s %.2f %%", name.c_str(), percent_of(ticks, hidden->seconds));
    std::printf("\n");
  }
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("tray_speed_cpu: %.2f %%\n", percent_of(open.total, open.seconds));
  if (hidden) {
    std::printf("tray_speed_cpu_window_closed: %.2f %%\n", percent_of(hidden->total, hidden->seconds));
  } else {
    std::fprintf(stderr, "the main window did not close on the close request: no window-closed figure\n");
    return 1;
  }
  return 0;
}
