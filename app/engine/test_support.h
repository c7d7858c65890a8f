#pragma once
// Test support for the engine supervisor, included by tests only: a clock that stands still until
// the test moves it (while the processes under test run in real time), a temporary data directory
// with its own copy of the stand-in engine and its own stand-in state, and a manager over them
// whose threads run in a group of the test's own.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/data/test_home.h"
#include "app/engine/manager.h"
#include "app/engine/manager_internal.h"
#include "app/engine/release_table.h"
#include "app/engine/stop.h"
#include "app/platform/clock/clock.h"
#include "app/platform/tasks/thread_group.h"
#include "app/platform/tools/tool_paths.h"
#include "app/state/config_change.h"
#include "app/language/message_language.h"
#include "app/language/result.h"
#include "standins/engine/test_harness.h"

namespace velmoran::app::engine::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace platform = velmoran::platform;
using standin::test::free_port;
using standin::test::listen_loopback;
using standin::test::read_text;
using standin::test::wait_until;
using velmoran::app::fail;
using velmoran::app::localized;
using velmoran::app::Result;

// A result with its failure in the words of the language of the moment, to compare with a text.
template <class T>
std::expected<T, std::string> worded(Result<T> r) {
  return velmoran::app::as_text(std::move(r));
}

using test_support::write_file;

// The manual clock as the supervisor's tests use it: a helper thread moves it on at about the pace
// of real time, so that short polls (50 ms, 100 ms, 200 ms) watch the real processes under test,
// while the test jumps over every long period (the 5 s grace, the 60 s window, the 120 s readiness
// deadline) instead of waiting for it.
class TickingClock final : public platform::Clock {
 public:
  TickingClock()
      : ticker_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            inner_.advance(1ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  Duration monotonic() override { return inner_.monotonic(); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d, std::stop_token stop = {}) override { inner_.sleep_for(d, stop); }
  // Moves the clock on at once.
  void jump(Duration d) { inner_.advance(d); }
  // Threads sleeping on the clock right now.
  int sleeping() { return inner_.sleeping(); }
  // Waits (in real time) until `n` threads sleep on the clock; the limit only guards against a hang.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit = 60s) { return inner_.wait_for_sleepers(n, limit); }

 private:
  platform::ManualClock inner_{false};
  std::jthread ticker_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline fs::path standin_engine_program() { return fs::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine"; }

// Copies the stand-in engine as a regular file under its engine name (the name picks its role).
inline fs::path install_engine_copy(const fs::path& dir, const std::string& name = "mihomo") {
  fs::create_directories(dir);
  const fs::path target = dir / name;
  fs::copy_file(standin_engine_program(), target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

// A minimal configuration the stand-in runs as mihomo.
inline std::string mihomo_config(std::uint16_t mixed_port) {
  return "mixed-port: " + std::to_string(mixed_port) +
         "\nmode: rule\nlog-level: info\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
}

// Whether the pid still runs (a zombie does not).
inline bool running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return !(close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// Counts the lines of a text file that contain `part`.
inline int count_lines_with(const fs::path& file, const std::string& part) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// A data directory in a temporary HOME, the stand-in tools of the build tree with their state in a
// directory of the test, the engine as a copy in <data>/binaries, and a manager over them.
class EngineFixture {
 public:
  EngineFixture() : state_env_("VELMORAN_STANDIN_STATE_DIR", (home.root() / "standin-state").string()) {
    fs::create_directories(home.root() / "standin-state");
    fs::create_directories(runtime());
    ::chmod(data_dir().c_str(), 0700);
    ::chmod(runtime().c_str(), 0700);
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    set_release_table(platform_release_table());
    engine = install_engine_copy(data_dir() / "binaries");
  }
  virtual ~EngineFixture() {
    for (auto& m : managers_) {
      if (!m) continue;
      {
        const auto cell = hold_cell(*m);
        cell->adopted = false;
      }
      (void)stop_core(*m);
    }
    managers_.clear();
    threads.stop_and_join();
    for (pid_t pid : extra_pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path data_dir() const { return home.data_dir(); }
  fs::path runtime() const { return data_dir() / "runtime"; }
  SupervisorEnv env() { return SupervisorEnv{&clock, &threads, &routing}; }
  RoutingModeCell routing;  // this fixture's, not the process's

  std::shared_ptr<CoreManager> new_manager(const fs::path& binary, const SupervisorEnv& with) {
    auto m = core_manager_new(binary, runtime(), with);
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<CoreManager> new_manager(const fs::path& binary) {
    auto m = core_manager_new(binary, runtime(), env());
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<CoreManager> new_manager() { return new_manager(engine); }
  // A process the fixture kills and reaps at the end.
  void own(pid_t pid) { extra_pids_.push_back(pid); }

  // Starts the engine copy directly (as a leftover of an earlier run would be): its pid.
  pid_t launch_engine(const fs::path& program, const fs::path& home_dir, const std::string& config,
                      const std::vector<std::string>& extra_env = {}) {
    fs::create_directories(home_dir);
    write_file(home_dir / "config.yaml", config, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const std::string log = (home_dir / "leftover.log").string();
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
      const std::string p = program.string(), d = home_dir.string(), f = (home_dir / "config.yaml").string();
      ::execl(p.c_str(), p.c_str(), "-d", d.c_str(), "-f", f.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    own(pid);
    return pid;
  }

  bool wait_status(const std::shared_ptr<CoreManager>& m, CoreStatus::State state,
                   std::chrono::milliseconds limit = 120s) {
    return wait_until([&] { return core_manager_status(*m).state == state; }, limit);
  }

  test_support::TempHome home;
  TickingClock clock;
  platform::ThreadGroup threads;
  fs::path engine;

 private:
  ScopedEnv state_env_;
  std::vector<std::shared_ptr<CoreManager>> managers_;
  std::vector<pid_t> extra_pids_;
};

// The application's state services over a store of the test, saved in `store_file` when a change
// commits; the document is changed in memory with edit().
struct TestState {
  explicit TestState(const fs::path& store_file) : store(core::Store{store_file, {}, {}, {}}) {}
  state::StoreService store;
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};

  core::StoreSchema doc() const { return store.snapshot()->schema; }
  void edit(const std::function<void(core::StoreSchema&)>& change) {
    store.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { change(s.schema); }); });
  }
};

}  // namespace velmoran::app::engine::test
