/*
 * Turns a fatal failure into one report and a process exit with a fixed status. panic() and the
 * terminate handler each build a PanicInfo, pass it to run_panic_hook and leave through
 * std::_Exit, which runs no destructors or atexit handlers. Installing wraps the hook in place, so
 * the log is written before the earlier hook runs. The hook pointer is shared under a mutex; the
 * thread name and re-entry flag are per thread.
 */
#include "app/diagnostics/panic.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/random/random.h"

namespace velmoran::app {

namespace {

thread_local std::string t_thread_name;
thread_local bool t_in_panic = false;

using Hook = std::function<void(const PanicInfo&)>;
std::mutex g_hook_mu;
Hook* g_hook = nullptr;  // never freed: a panic may run it at any moment

void default_hook(const PanicInfo& info) {
  std::string text =
      fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(), info.location, info.message);
  ::fwrite(text.data(), 1, text.size(), stderr);
  ::fflush(stderr);
}

// Returns a copy, so the mutex is free again before the hook runs.
Hook current_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_hook ? *g_hook : Hook(default_hook);
}

// Rethrows the exception to learn its type from the handler that catches it. Terminate can also be
// called with no exception active, which gives the placeholder text.
std::string payload_of_current_exception() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "<non-string panic payload>";
  try {
    std::rethrow_exception(ep);
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

[[noreturn]] void terminate_handler() {
  PanicInfo info{payload_of_current_exception(), "<unknown>:0:0"};
  run_panic_hook(info);
  std::_Exit(kPanicExitStatus);
}

}  // namespace

void set_current_thread_name(std::string name) {
  // Linux allows 15 bytes plus the terminator and refuses longer names, so the system gets a cut
  // name and t_thread_name keeps the full one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  t_thread_name = std::move(name);
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return "<unnamed>";
}

std::string format_panic_line(std::int64_t unix_ms, const std::string& thread, const PanicInfo& info) {
  return fmt::format("[{}] thread '{}' panicked at {}: {}\n", unix_ms < 0 ? 0 : unix_ms, thread, info.location,
                     info.message);
}

void write_panic_log(const PanicInfo& info, const std::optional<std::filesystem::path>& data_dir) {
  const std::string thread = current_thread_name();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string line = format_panic_line(ms, thread, info);
  if (!data_dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  auto fd = core::fs::open_private_file(*data_dir / "panic.log", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)core::fs::write_all_fd(*fd, line);
  ::close(*fd);
}

void install_panic_hook(std::optional<std::filesystem::path> data_dir) {
  {
    std::lock_guard lock(g_hook_mu);
    // Each call wraps the current hook, so a second call would log every panic twice.
    Hook kept = g_hook ? *g_hook : Hook(default_hook);
    g_hook = new Hook([kept, data_dir = std::move(data_dir)](const PanicInfo& info) {
      write_panic_log(info, data_dir);
      kept(info);
    });
  }
  std::set_terminate(terminate_handler);
  // A process that cannot draw random bytes cannot make a secret or an id: it ends as a panic, with
  // the fatal line in the log.
  core::random::set_entropy_failure_handler([](std::string_view reason) {
    platform::log::fatal(reason);
    panic(std::string(reason));
  });
}

// A panic() raised inside a hook finds the flag set, skips the hook and goes straight to its own
// _Exit.
void run_panic_hook(const PanicInfo& info) {
  if (t_in_panic) return;  // a panic inside the hook: the first one is being reported already
  t_in_panic = true;
  current_hook()(info);
  t_in_panic = false;
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())};
  run_panic_hook(info);
  std::_Exit(kPanicExitStatus);
}

}  // namespace velmoran::app
