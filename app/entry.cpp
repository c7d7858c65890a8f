#include "app/entry.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/config/app_config.h"
#include "app/config/packaged.h"
#include "app/data/data_dir.h"
#include "app/data/instance_lock.h"
#include "app/diagnostics/panic.h"
#include "app/ipc/command_table.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/run_events.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/net/loopback.h"
#include "app/language/message_language.h"
#include "app/platform/alloc/capped_alloc.h"
#include "app/platform/log/log.h"
#include "app/platform/shell/desktop_backend.h"
#include "app/platform/tools/tool_paths.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/shell/single_instance.h"
#include "app/platform/tasks/thread_group.h"
#include "app/profiles/deep_link.h"
#include "app/script_worker/script_worker.h"
#include "app/setup.h"
#include "app/texts.h"
#include "app/tray/status_menu.h"
#include "app/window/main_window.h"
#include "app/wiring.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app {

namespace fs = std::filesystem;

ProcessMode choose_mode(int argc, const char* const* argv) {
  if (argc < 2 || !argv[1]) return ProcessMode::Application;
  const std::string_view a = argv[1];
  if (a == "--script-worker") return ProcessMode::ScriptWorker;
  if (a == "--kernel-guard") return ProcessMode::CoreGuard;
  if (a == "--velmoran-native-tray") return ProcessMode::StatusMenuHelper;
  return ProcessMode::Application;
}

namespace {

// Whether something accepts a TCP connection on 127.0.0.1:port within 300 ms.
bool loopback_listener(std::uint16_t port) {
  return platform::net::connect_loopback_within(port, std::chrono::milliseconds(300)).has_value();
}

// The core guard's options: its notifications go to the desktop's notification service, or, under
// the headless test switch, into the trace; the pass interval may be shortened for tests.
lifecycle::GuardOptions guard_options() {
  lifecycle::GuardOptions o;
  if (auto trace = headless_trace_requested()) {
    static auto recorder = platform::make_headless_shell(std::move(*trace));
    o.poster = recorder->notification_poster();
  } else {
    // The window's module is loaded only when the guard has something to post.
    o.poster = platform::make_on_demand_desktop_notification_poster("Velmoran");
  }
#ifndef VELMORAN_RELEASE
  if (const char* ms = std::getenv(kGuardPassVariable); ms && *ms)
    o.pass_interval = std::chrono::milliseconds(std::strtoul(ms, nullptr, 10));
#endif
  return o;
}

// Under the headless test switch the process takes its outside events from standard input, one per
// line, and the termination signals as terminate requests, as the window does:
//   terminate | exit [CODE] | tray ID | ipc COMMAND [JSON]
// IPC replies are traced as "ipc-reply COMMAND ok|error JSON".
int g_signal_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
  const char c = static_cast<char>(sig);
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

void handle_test_line(platform::HeadlessShell& shell, Wiring& wiring, const std::string& line) {
  const auto space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (word == "terminate") {
    shell.request_terminate();
  } else if (word == "exit") {
    std::optional<std::int32_t> code;
    if (!rest.empty()) code = static_cast<std::int32_t>(std::strtol(rest.c_str(), nullptr, 10));
    shell.inject_run_event(platform::RunEvent::Kind::ExitRequested, code);
  } else if (word == "tray") {
    if (auto* menu = wiring.status_menu()) menu->dispatch_tray_action(rest);
  } else if (word == "ipc") {
    const auto gap = rest.find(' ');
    platform::IpcCall call;
    call.command = rest.substr(0, gap);
    if (gap != std::string::npos) call.json_payload = rest.substr(gap + 1);
    call.window_label = window::kMainWindowLabel;
    call.reply = [&shell, command = call.command](platform::IpcReply r) {
      shell.trace(fmt::format("ipc-reply {} {} {}", command, r.ok ? "ok" : "error", r.json));
    };
    shell.deliver_ipc(std::move(call));
  }
}

void start_headless_test_channel(platform::HeadlessShell& shell, Wiring& wiring) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  platform::background_threads().spawn([&shell, &wiring, wake](std::stop_token stop) {
    std::stop_callback on_stop(stop, [w = wake[1]] { (void)!::write(w, "x", 1); });
    std::string buffer;
    bool input_open = true;
    while (!stop.stop_requested()) {
      pollfd fds[3] = {{g_signal_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        char sig;
        while (::read(g_signal_pipe[0], &sig, 1) == 1)
          (void)shell.dispatch_main([&shell] { shell.request_terminate(); });
      }
      if (fds[2].revents & (POLLIN | POLLHUP)) {
        char chunk[512];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) {
          input_open = false;
          continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          (void)shell.dispatch_main([&shell, &wiring, line] { handle_test_line(shell, wiring, line); });
        }
      }
    }
    ::close(wake[0]);
    ::close(wake[1]);
  });
}

void fatal_start_alert(platform::Shell& shell, const std::string& message) {
  platform::log::fatal(message);
  shell.alert(platform::AlertLevel::Error, localized(texts::start_failed()), message);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  bool asked = false;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], kAutomationFlag) == 0) asked = true;
#ifdef VELMORAN_RELEASE
  if (asked) platform::log::warn("{} is refused in release builds", kAutomationFlag);
  return false;
#else
  return asked;
#endif
}

std::optional<fs::path> headless_trace_requested() {
  const char* t = std::getenv(kHeadlessTraceVariable);
  if (!t || !*t) return std::nullopt;
#ifdef VELMORAN_RELEASE
  platform::log::warn("{} is ignored in release builds", kHeadlessTraceVariable);
  return std::nullopt;
#else
  return fs::path(t);
#endif
}

void self_heal_stale_system_proxy(const std::optional<fs::path>& dir, const SelfHealHooks& hooks) {
  auto log = [&](const std::string& line) {
    if (hooks.log)
      hooks.log(line);
    else
      platform::log::info("{}", line);
  };
  if (!dir) {
    log("stale system proxy self-heal skipped: HOME/APPDATA missing or not absolute");
    return;
  }
  const fs::path journal = *dir / "sysproxy-journal.json";
  struct stat st{};
  if (::stat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto lock = acquire_instance_lock(*dir);
  if (!lock) return;  // the running instance owns the system proxy
  auto text = core::sysproxy::read_journal_file(journal);
  if (!text) return;
  // The journal's strict reader: a journal that does not parse, or names port 0 or none in range,
  // leaves nothing to heal.
  const std::uint16_t port = core::sysproxy::journal_port(*text);
  if (port == 0 || loopback_listener(port)) return;
  log(fmt::format("stale system proxy: journal port {} has no listener; restoring settings", port));
  sysproxy::SysproxyController controller(journal);
  // A script that a killed instance left running ends before the settings are read and put back.
  sysproxy::set_sysproxy_script_lock(sysproxy::script_lock_path(controller));
  sysproxy::wait_for_running_scripts(sysproxy::networksetup_deadlines().script);
  if (auto r = hooks.restore(controller); !r)
    log(fmt::format("stale system proxy restore failed: {}", localized(r.error())));
}

// The status-menu helper: its item in the desktop's panel, or the fake item of the headless
// backend when the headless trace is asked for (or no display can be opened).
int run_status_menu_helper_mode() {
  std::unique_ptr<platform::StatusItemProcess> process;
  if (auto trace = headless_trace_requested()) {
    process = platform::make_headless_status_item_process(std::move(*trace));
  } else {
    // The status item's own module, not the window's: the helper maps the toolkit and the item's
    // library, no web engine. Without the module there is no item to show: the helper ends, and
    // the application takes the status item back as it does whenever the helper ends.
    auto backend = platform::status_item_backend();
    if (!backend) {
      platform::log::error("status menu helper: {}", backend.error());
      return 1;
    }
    auto desktop = (*backend)->make_status_item_process();
    if (desktop) {
      process = std::move(*desktop);
    } else {
      // Without a display there is no panel to show the item in: the helper keeps its protocol
      // with an item that nobody sees, and ends with its input like any helper.
      platform::log::warn("status menu helper: {}", desktop.error());
      process = platform::make_headless_status_item_process(std::nullopt);
    }
  }
  return tray::run_status_menu_helper(*process);
}

int run(int argc, char** argv) {
  switch (choose_mode(argc, argv)) {
    case ProcessMode::ScriptWorker: script_worker::script_worker_main({&arm_allocation_cap, &allocation_gate});
    case ProcessMode::CoreGuard: lifecycle::core_guard_main(argc, argv, guard_options());
    case ProcessMode::StatusMenuHelper: return run_status_menu_helper_mode();
    case ProcessMode::Application: break;
  }

  // The data directory, resolved once for the whole start.
  const std::optional<fs::path> data_dir = app_data_dir();
  install_panic_hook(data_dir);
  self_heal_stale_system_proxy(data_dir);

  // A second launch hands its arguments to the running instance and ends.
  std::vector<std::string> args(argv, argv + argc);
  std::string cwd;
  {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  if (data_dir) {
    auto forwarded = platform::single_instance_forward(*data_dir / platform::kInstanceSocketName, args, cwd);
    if (forwarded && *forwarded) return 0;
    if (!forwarded) platform::log::warn("single instance: {}", forwarded.error());
  }

  static std::optional<config::AppConfig> config;
  static std::unique_ptr<platform::Shell> owned;
  // The one place where the backend is chosen.
  bool headless = false;
  if (auto trace = headless_trace_requested()) {
    std::optional<std::string> ask_answer;
    if (const char* a = std::getenv(kHeadlessAskVariable)) ask_answer = a;
    owned = platform::make_headless_shell(std::move(*trace), std::move(ask_answer));
    headless = true;
  } else {
    auto c = config::load_packaged_config();
    if (!c) {
      platform::log::error("the packaged configuration failed during creation: {}", localized(c.error()));
      std::_Exit(101);
    }
    config = std::move(*c);
    platform::DesktopShellOptions o;
    o.assets = &config::packaged_assets();
    o.policy = config->policy;
    o.identifier = config->identifier;
    o.product_name = config->product_name;
    o.version = config->version;
    o.web_data_dir = data_dir.value_or(fs::temp_directory_path()) / "webview";
    o.automation = automation_requested(argc, argv);
    o.automation_name = kAutomationName;
    o.granted = [](const std::string& label, const std::string& command) {
      return config::command_granted(*config, label, command);
    };
    o.deep_link_schemes = config->deep_link_schemes;
    for (const auto& icon : config::packaged_icons()) o.icons.push_back({icon.size, icon.png});
    o.icon_svg = config::packaged_icon_svg();
    // The window's module is loaded here, where the executable used to bring the desktop's
    // libraries with it; a missing or broken module ends the start as a failed shell would.
    auto backend = platform::desktop_backend();
    if (!backend) {
      platform::log::fatal(backend.error());
      panic(fmt::format("error while building the application: {}", backend.error()));
    }
    auto desktop = (*backend)->make_shell(std::move(o));
    if (!desktop) {
      platform::log::fatal(desktop.error());
      panic(fmt::format("error while building the application: {}", desktop.error()));
    }
    owned = std::move(*desktop);
#ifndef __APPLE__
    // The window's session uses the desktop's own opener and clipboard; the stand-ins stay for the
    // headless runs and the tests.
    const char* search_path = std::getenv("PATH");
    platform::set_tool_paths(
        platform::with_desktop_helpers(platform::tool_paths(), search_path ? search_path : "/usr/bin:/bin"));
#endif
  }
  static platform::Shell& shell = *owned;
  // The composition root: the wiring of the subsystems and the command table over it.
  static Wiring wiring(shell, platform::system_clock());
  static ipc::CommandTable table(wiring.command_families());
  static platform::SingleInstanceServer instance_server;

  if (auto r = shell.create_window(window::startup_main_window_spec()); !r) {
    fatal_start_alert(shell, r.error());
    panic(fmt::format("error while building the application: {}", r.error()));
  }
  SetupOptions options;
  options.data_dir = data_dir;
  options.single_instance = &instance_server;
  options.wiring = &wiring;
  {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
      platform::log::error("could not start native tray process: {}", ec.message());
    else
      options.status_menu_helper = std::move(self);
  }
  // The shell ends the start with the words of setup's failure, in the language the store named.
  shell.set_setup_hook([options, args] {
    auto r = setup_app(shell, options);
    if (r && config) profiles::deliver_launch_deep_links(shell, config->deep_link_schemes, args);
    return as_text(std::move(r));
  });
  shell.set_ipc_handler([](platform::IpcCall& call) { return table.dispatch(call); });
  if (headless) start_headless_test_channel(static_cast<platform::HeadlessShell&>(shell), wiring);

  auto status = shell.run([](const platform::RunEvent& ev) { lifecycle::on_run_event(wiring.run_events(), ev); });
  if (!status) {
    fatal_start_alert(shell, fmt::format("Failed to setup app: {}", status.error()));
    panic(fmt::format("Failed to setup app: {}", status.error()));
  }
  // Every background thread is told to stop and joined; a thread asleep wakes on its stop.
  platform::background_threads().stop_and_join();
  instance_server.stop();
  std::fflush(nullptr);
  // An installed update starts the new executable in this process's place, once the instance lock
  // is given up so that the new start can take it.
  if (auto exe = wiring.restart_requested()) {
    wiring.run_events().release_instance_lock();
    std::vector<char*> argv_copy(argv, argv + argc);
    argv_copy.push_back(nullptr);
    ::execv(exe->c_str(), argv_copy.data());
    platform::log::error("could not restart into the update: {}", std::strerror(errno));
  }
  std::_Exit(*status);
}

}  // namespace velmoran::app
