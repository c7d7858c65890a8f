#pragma once
// An opener that stays in the foreground with what it opened, as a desktop's opener may (the file
// manager or the browser runs as its child, in its process group, while the user keeps it open). It
// records its own pid and its child's beside it and waits for the child.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/fs/test_support.h"

namespace velmoran::app::commands::testing {

class StayingOpener {
 public:
  // Writes the opener as `dir`/open, the name the tool table gives it in that directory.
  explicit StayingOpener(std::filesystem::path dir) : dir_(std::move(dir)) {
    core::fs::testing::put(dir_ / "open",
                           "#!/bin/sh\nsleep 600 &\necho $! > '" + (dir_ / "child.pid").string() + ".part'\nmv '" +
                               (dir_ / "child.pid").string() + ".part' '" + (dir_ / "child.pid").string() +
                               "'\necho $$ > '" + (dir_ / "opener.pid").string() + ".part'\nmv '" +
                               (dir_ / "opener.pid").string() + ".part' '" + (dir_ / "opener.pid").string() +
                               "'\nwait\n",
                           0755);
  }
  ~StayingOpener() { end(); }

  // The pids, once the opener has written them (none when it has not within the guard).
  std::optional<pid_t> opener() { return pid_in("opener.pid"); }
  std::optional<pid_t> child() { return pid_in("child.pid"); }

  // Running, and not a zombie waiting to be reaped.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
  static bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

  // Ends the child, which ends the opener; answers whether the opener was then reaped by the
  // application (gone, not left a zombie) within the guard.
  bool end() {
    const auto child_pid = read("child.pid");
    const auto opener_pid = read("opener.pid");
    if (child_pid) ::kill(*child_pid, SIGKILL);
    if (!opener_pid) return false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (gone(*opener_pid)) return true;
    return false;
  }

 private:
  std::optional<pid_t> read(const char* name) {
    std::ifstream in(dir_ / name);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  std::optional<pid_t> pid_in(const char* name) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (auto pid = read(name)) return pid;
    return std::nullopt;
  }
  std::filesystem::path dir_;
};

}  // namespace velmoran::app::commands::testing
