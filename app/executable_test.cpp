// test-label: shell
// The real executable in processes of its own: modes, exit statuses, the instance lock between two
// applications, the hand-over of a second launch, the allocation cap and the panic log.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/data/instance_lock.h"
#include "app/platform/process/process.h"
#include "app/data/test_home.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
using namespace std::chrono_literals;
using velmoran::platform::Child;
using velmoran::platform::ProcessSpec;
namespace fs = std::filesystem;

namespace {

const fs::path kExe = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran";
const fs::path kProbe = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran_alloc_probe";

ProcessSpec spec_for(const fs::path& program, std::vector<std::string> args, const fs::path& home,
                     const std::vector<std::string>& extra_env = {}) {
  ProcessSpec s;
  s.program = program;
  s.args = std::move(args);
  s.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  s.env->insert(s.env->end(), extra_env.begin(), extra_env.end());
  return s;
}

velmoran::platform::ProcessOutcome run(const fs::path& program, std::vector<std::string> args, const fs::path& home,
                                       std::string input = {}, const std::vector<std::string>& extra_env = {}) {
  auto s = spec_for(program, std::move(args), home, extra_env);
  s.stdin_data = std::move(input);
  auto r = velmoran::platform::run_process(s, 60s);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : velmoran::platform::ProcessOutcome{};
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A running application with a trace of its headless shell.
struct RunningApp {
  RunningApp(const fs::path& home, std::vector<std::string> args = {})
      : trace(home / ("trace-" + std::to_string(counter++))) {
    auto c = Child::spawn(spec_for(kExe, std::move(args), home, {"VELMORAN_HEADLESS_TRACE=" + trace.string()}), false);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) child = std::move(*c);
  }
  ~RunningApp() { child.kill_group(); }
  bool ready() { return wait_for_text(trace, "ready\n"); }
  static inline int counter = 0;
  fs::path trace;
  Child child;
};

}  // namespace

TEST(Executable, WorkerGuardAndHelperModesEndWithTheirStatuses) {
  TempHome home;
  auto worker = run(kExe, {"--script-worker"}, home.root(), R"({"script":"","config":""})");
  EXPECT_EQ(worker.exit_code, 0);
  EXPECT_TRUE(worker.out.starts_with("\nVELMORAN_SCRIPT_RESULT {")) << worker.out;

  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--kernel-guard"}, 2},
      {{"--kernel-guard", "relative/dir"}, 2},
      {{"--kernel-guard", "/abs/\xff", "id"}, 2},
      {{"--kernel-guard", home.data_dir().string()}, 2},        // no session id
      {{"--kernel-guard", home.data_dir().string(), "id"}, 0},  // nothing to guard
      {{"--velmoran-native-tray"}, 0},                          // its input ends at once
  };
  for (const auto& c : cases) EXPECT_EQ(run(kExe, c.args, home.root()).exit_code, c.status) << c.args.back();
  // None of these modes touched the data directory.
  EXPECT_FALSE(fs::exists(home.data_dir()));
}

TEST(Executable, FailedSetupPanicsWith101AndLogsTheLine) {
  TempHome home;
  fs::create_directories(home.data_dir());
  auto held = acquire_instance_lock(home.data_dir());
  ASSERT_TRUE(held);
  // Not exact mode switches: each starts the application, which finds the instance busy. The
  // headless shell keeps the test independent of a display.
  const std::string headless = "VELMORAN_HEADLESS_TRACE=" + (home.root() / "trace.log").string();
  for (const char* arg : {"--Script-Worker", "--script-worker-x", " --kernel-guard"}) {
    auto r = run(kExe, {arg}, home.root(), {}, {headless});
    EXPECT_EQ(r.exit_code, 101) << arg;
    EXPECT_NE(r.err.find("velmoran fatal: Failed to setup app: 另一个 Velmoran 实例正在运行或启动\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("panicked at"), std::string::npos) << r.err;
  }
  const std::string log = read_file(home.data_dir() / "panic.log");
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 3u);
  const std::string first = log.substr(0, log.find('\n'));
  const std::string tail = "] thread 'main' panicked at ";
  ASSERT_EQ(first.front(), '[');
  EXPECT_GT(std::stoll(first.substr(1)), 1600000000000LL);
  EXPECT_NE(first.find(tail), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(": Failed to setup app: 另一个 Velmoran 实例正在运行或启动")) << first;
  EXPECT_EQ(mode_of(home.data_dir() / "panic.log"), 0600u);
}

TEST(Executable, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  TempHome home;
  RunningApp first(home.root());
  ASSERT_TRUE(first.ready()) << read_file(first.trace);
  auto second = run(kExe, {"velmoran://import?url=https%3A%2F%2Fexample.com", "x"}, home.root());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  nlohmann::json args = {kExe.string(), "velmoran://import?url=https%3A%2F%2Fexample.com", "x"};
  EXPECT_TRUE(wait_for_text(first.trace, "single-instance " + args.dump() + "\n")) << read_file(first.trace);
  // Without a deep link the running instance shows its window.
  EXPECT_EQ(run(kExe, {}, home.root()).exit_code, 0);
  EXPECT_TRUE(wait_for_text(first.trace, "window-shown main\n")) << read_file(first.trace);
  EXPECT_EQ(read_file(home.data_dir() / "app.pid"), std::to_string(first.child.pid()));
  EXPECT_FALSE(first.child.try_wait());
}

TEST(Executable, TwoApplicationsRacingForTheInstanceLeaveOne) {
  TempHome home;
  RunningApp a(home.root()), b(home.root());
  // One of them loses: it ends with 101 (lock refused) or 0 (handed over to the winner).
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && !a.child.try_wait() && !b.child.try_wait())
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(a.child.exited(), b.child.exited()) << "exactly one must end";
  RunningApp& winner = a.child.exited() ? b : a;
  RunningApp& loser = a.child.exited() ? a : b;
  EXPECT_TRUE(loser.child.exit_code() == 101 || loser.child.exit_code() == 0) << loser.child.exit_code();
  ASSERT_TRUE(winner.ready());
  EXPECT_EQ(read_file(home.data_dir() / "app.pid"), std::to_string(winner.child.pid()));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(winner.child.try_wait());
}

TEST(Executable, WorkerDiesWith86WhenTheScriptEngineAllocatesPastTheBudget) {
  TempHome home;
  // The buffers are allocated inside the JavaScript engine's shared library and dropped again: the
  // budget still sees every request, so 8 of 80 MiB pass 512 MiB (6 of them stay under it). Large
  // buffers keep the run short, so a loaded machine cannot turn it into a run-time stop instead.
  const std::string request =
      R"({"script":"function main(c) { for (let i = 0; i < 8; i++) new ArrayBuffer(80 << 20); return c; }",)"
      R"("config":"a: 1"})";
  auto r = run(kExe, {"--script-worker"}, home.root(), request);
  EXPECT_EQ(r.exit_code, 86) << r.err;
  EXPECT_EQ(r.out, "");  // no result line
}

TEST(Executable, AllocationCapCountsEveryRequestCumulatively) {
  TempHome home;
  struct Case {
    const char* name;
    int status;
    std::string last_line;
  } cases[] = {
      {"exact", 0, "served 1"},             // exactly 512 MiB is served
      {"over-by-one", 86, "armed-from 1"},  // one byte more ends the process before serving
      {"churn", 86, "alloc 513"},           // 1 MiB allocated and released: the 513th ends it
      {"grow", 86, "size-mib 32"},          // 1+2+...+32 MiB passes the budget
      {"operator-new", 86, "new 513"},
      {"thread", 86, "armed-from 1"},
      {"uncapped", 0, "counter 0"},
  };
  for (const auto& c : cases) {
    auto r = run(kProbe, {c.name}, home.root());
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.last_line) << c.name;
  }
  // What the C library allocates for itself counts too: formatted texts of 1 MiB end it sooner
  // than 513 of them, because their growing buffers are counted as well.
  auto r = run(kProbe, {"c-library"}, home.root());
  EXPECT_EQ(r.exit_code, 86);
  const int texts = std::stoi(r.out.substr(r.out.rfind("text ") + 5));
  EXPECT_GT(texts, 10);
  EXPECT_LE(texts, 513);
}

namespace {

// The desktop's libraries and the modules that carry them: a mode that shows nothing loads none.
const char* const kWindowLibraries[] = {
    "velmoran-desktop.so",  "velmoran-tray.so",        "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk",
    "libjavascriptcoregtk", "libayatana-appindicator", "libnotify.so"};
// What only the window needs: the status-menu helper, which shows the status item alone, loads none.
const char* const kWindowOnlyLibraries[] = {"velmoran-desktop.so", "libwebkit2gtk", "libjavascriptcoregtk",
                                            "libnotify.so"};

template <std::size_t N>
std::string library_in(const std::string& loader_trace, const char* const (&libraries)[N]) {
  for (const char* lib : libraries)
    if (loader_trace.find(lib) != std::string::npos) return lib;
  return "";
}

std::string window_library_in(const std::string& loader_trace) { return library_in(loader_trace, kWindowLibraries); }

}  // namespace

TEST(Executable, ModesThatShowNothingLoadNoWindowLibrary) {
  TempHome home;
  // The loader names every file it maps, at exec and through dlopen, on standard error.
  const std::vector<std::string> trace_loader = {"LD_DEBUG=files"};
  auto expect_none = [](const velmoran::platform::ProcessOutcome& r, const std::string& mode) {
    // The trace is there (the C library is always mapped) and names no window library.
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << mode << ": no loader trace";
    EXPECT_EQ(window_library_in(r.err), "") << mode;
  };
  // The script engine is the worker's alone: every other mode starts without its library.
  auto expect_no_script_engine = [](const velmoran::platform::ProcessOutcome& r, const std::string& mode) {
    for (const char* lib : {"velmoran-script.so", "libmozjs"}) EXPECT_EQ(r.err.find(lib), std::string::npos) << mode;
  };

  auto worker = run(kExe, {"--script-worker"}, home.root(),
                    R"({"script":"function main(c) { return c; }","config":"a: 1"})", trace_loader);
  EXPECT_TRUE(worker.out.starts_with("\nVELMORAN_SCRIPT_RESULT {\"ok\":true")) << worker.out;
  expect_none(worker, "worker");
  for (const char* lib : {"velmoran-script.so", "libmozjs"}) EXPECT_NE(worker.err.find(lib), std::string::npos) << lib;

  auto guard = run(kExe, {"--kernel-guard", home.data_dir().string(), "id"}, home.root(), {}, trace_loader);
  EXPECT_EQ(guard.exit_code, 0);
  expect_none(guard, "core guard");
  expect_no_script_engine(guard, "core guard");

  // A second launch hands its deep link to the running instance without loading the window.
  RunningApp first(home.root());
  ASSERT_TRUE(first.ready()) << read_file(first.trace);
  auto second = run(kExe, {"velmoran://import?url=https%3A%2F%2Fexample.com"}, home.root(), {}, trace_loader);
  EXPECT_EQ(second.exit_code, 0);
  expect_none(second, "second launch");
  expect_no_script_engine(second, "second launch");
  EXPECT_TRUE(wait_for_text(first.trace, "single-instance ")) << read_file(first.trace);
}

TEST(Executable, TheStatusMenuHelperLoadsTheStatusItemAloneWithoutTheWebEngine) {
  TempHome home;
  // No display here: the helper loads its module, the module's loop finds no display, and the
  // helper keeps an item nobody sees until its input ends.
  auto helper = run(kExe, {"--velmoran-native-tray"}, home.root(), {}, {"LD_DEBUG=files"});
  EXPECT_EQ(helper.exit_code, 0) << helper.err;
  for (const char* lib : {"velmoran-tray.so", "libgtk-3.so", "libayatana-appindicator"})
    EXPECT_NE(helper.err.find(lib), std::string::npos) << lib << " not loaded";
  EXPECT_EQ(library_in(helper.err, kWindowOnlyLibraries), "");
  // Nor the script engine, which only the worker maps.
  for (const char* lib : {"velmoran-script.so", "libmozjs"}) EXPECT_EQ(helper.err.find(lib), std::string::npos) << lib;
  EXPECT_NE(helper.err.find("[velmoran] status menu helper: cannot open the display"), std::string::npos);
}

TEST(Executable, AMissingOrBrokenWindowModuleEndsOnlyTheModesThatShowSomething) {
  TempHome home;
  // The executable alone in a folder of its own (a link to the same file: the module is looked for
  // beside the path it was started through).
  const fs::path dir = home.root() / "bin";
  fs::create_directories(dir);
  const fs::path exe = dir / "velmoran";
  std::error_code ec;
  fs::create_hard_link(kExe, exe, ec);
  if (ec) fs::copy_file(kExe, exe);
  const fs::path module = dir / "velmoran-desktop.so";
  const fs::path tray_module = dir / "velmoran-tray.so";
  const fs::path script_module = dir / "velmoran-script.so";
  auto link_beside = [&](const fs::path& to) {
    std::error_code link_ec;
    fs::create_hard_link(kExe.parent_path() / to.filename(), to, link_ec);
    if (link_ec) fs::copy_file(kExe.parent_path() / to.filename(), to);
  };

  // Without its own module the worker answers a failure of the worker, not of the script, and
  // names the module on standard error.
  {
    auto worker =
        run(exe, {"--script-worker"}, home.root(), R"({"script":"function main(c) { return c; }","config":"a: 1"})");
    EXPECT_EQ(worker.exit_code, 0);
    EXPECT_TRUE(worker.out.starts_with("\nVELMORAN_SCRIPT_RESULT {\"kind\":\"worker\",\"ok\":false")) << worker.out;
    EXPECT_NE(worker.err.find("[velmoran] script worker: the script engine module " + script_module.string() +
                              " could not be loaded"),
              std::string::npos)
        << worker.err;
  }
  link_beside(script_module);

  for (const bool broken : {false, true}) {
    if (broken) {
      write_file(module, "not a shared object\n", 0755);
      write_file(tray_module, "not a shared object\n", 0755);
    }
    const std::string expected = "the window module " + module.string() + " could not be loaded";
    // The worker needs no window, only its own module.
    auto worker =
        run(exe, {"--script-worker"}, home.root(), R"({"script":"function main(c) { return c; }","config":"a: 1"})");
    EXPECT_EQ(worker.exit_code, 0) << broken;
    EXPECT_TRUE(worker.out.starts_with("\nVELMORAN_SCRIPT_RESULT {\"ok\":true")) << worker.out;
    // The status-menu helper ends at once (the application then shows the item itself).
    auto helper = run(exe, {"--velmoran-native-tray"}, home.root());
    EXPECT_EQ(helper.exit_code, 1) << broken;
    EXPECT_NE(helper.err.find("[velmoran] status menu helper: the status item module " + tray_module.string() +
                              " could not be loaded"),
              std::string::npos)
        << helper.err;
    // The window's start fails with the module's text.
    auto app = run(exe, {}, home.root());
    EXPECT_EQ(app.exit_code, 101) << broken;
    EXPECT_NE(app.err.find("velmoran fatal: " + expected), std::string::npos) << app.err;
  }

  // The helper needs its own module only: beside a broken window module it runs (no display here,
  // so its item is one nobody sees) and ends with its input.
  fs::remove(tray_module);
  link_beside(tray_module);
  auto helper = run(exe, {"--velmoran-native-tray"}, home.root());
  EXPECT_EQ(helper.exit_code, 0) << helper.err;
  EXPECT_NE(helper.err.find("[velmoran] status menu helper: cannot open the display"), std::string::npos) << helper.err;
}
