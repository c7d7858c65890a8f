#pragma once
// The one way the application runs another program: piped standard streams, the child in its own
// process group, no inherited descriptors, a deadline after which the whole group gets SIGKILL, and
// the child always reaped.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock/clock.h"

namespace velmoran::platform {

struct ProcessSpec {
  std::filesystem::path program{};                // absolute path; no PATH search
  std::vector<std::string> args{};                // without the program itself
  std::optional<std::vector<std::string>> env{};  // "KEY=value" entries; none = inherit ours
  std::optional<std::filesystem::path> cwd{};
  std::string stdin_data{};  // written to the child's standard input, which is then closed
  // Child::spawn only: when given, the child's standard output (error) is this descriptor of ours
  // instead of a pipe; the caller keeps and closes it.
  std::optional<int> stdout_fd{};
  std::optional<int> stderr_fd{};
  // When given, this descriptor of ours becomes the child's descriptor 3, the one it inherits
  // besides the standard streams (and hands on to its own children); the caller keeps and closes it.
  std::optional<int> inherited_fd{};
  // run_process only: the most bytes kept of each output stream; what comes past it is read and
  // dropped (the child is never blocked on a full pipe) and the outcome says it was cut.
  std::size_t output_cap = 16u << 20;
};

struct ProcessOutcome {
  bool timed_out = false;    // the deadline passed; the group was killed
  int exit_code = -1;        // the status when the child exited normally, else -1
  int signal = 0;            // the signal that ended the child, else 0
  bool core_dumped = false;  // the signal left a core dump
  std::string out;
  std::string err;
  bool out_cut = false;  // the stream went past output_cap and was cut
  bool err_cut = false;
  bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// A started child with its pipes. The destructor kills the group and reaps the child when it still runs.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the program. `stdin_piped` false gives the child /dev/null as standard input.
  [[nodiscard]] static std::expected<Child, std::string> spawn(const ProcessSpec& spec, bool stdin_piped = true);

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Reaps without waiting: true once the child has ended (its status is then in exit_code()/signal()).
  bool try_wait();
  // Waits for the end of the child.
  void wait();
  // SIGKILL to the child's whole process group, then reaps the child.
  void kill_group();
  // Forgets the child without signalling or reaping it (a process handed on to a later instance of
  // the application); the pipes are closed.
  void detach();
  bool exited() const { return reaped_; }
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }
  bool core_dumped() const { return core_dumped_; }

 private:
  void record(int status);
  void close_all();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int signal_ = 0;
  bool core_dumped_ = false;
};

// Runs a program to its end or its deadline and collects its output.
[[nodiscard]] std::expected<ProcessOutcome, std::string> run_process(const ProcessSpec& spec, Clock::Duration deadline,
                                                                     Clock& clock = system_clock());

// The executable this process runs (the kernel's own record, so neither the working directory nor
// argv[0] can mislead it).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable();

}  // namespace velmoran::platform
