/*
 * Starts programs with posix_spawn and follows them to their end. Child owns our ends of the pipes
 * and the duty to reap; spawn fills it, and reaped_ decides whether a later call still has to wait
 * or kill. run_process builds on it with one poll loop that feeds the input, gathers both outputs
 * and watches the deadline. Its first call makes the whole application ignore SIGPIPE.
 */
#include "app/platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace velmoran::platform {

namespace {

// Resetting to -1 makes a second close harmless; the number may belong to another descriptor by
// then.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

// The members hold their defaults here, so the assignment finds no child to kill and no pipe to
// close.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed and reaped before its pid is overwritten; afterwards nothing
    // could reach it.
    if (pid_ > 0 && !reaped_) kill_group();
    close_all();
    // The source is left with pid -1 and no descriptors, so its destructor signals nobody and
    // closes nothing.
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    exit_code_ = o.exit_code_;
    signal_ = o.signal_;
    core_dumped_ = o.core_dumped_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_group();
  close_all();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

std::expected<Child, std::string> Child::spawn(const ProcessSpec& spec, bool stdin_piped) {
  // -1 marks an end that was never opened or has been handed over, so cleanup can run at any
  // stage.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps these ends out of programs started meanwhile by other threads, where a
  // stray write end would hold back end-of-file. The copies dup2 makes at 0, 1 and 2 do not carry
  // the flag.
  if ((stdin_piped && pipe2(in, O_CLOEXEC) != 0) || (!spec.stdout_fd && pipe2(out, O_CLOEXEC) != 0) ||
      (!spec.stderr_fd && pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    cleanup();
    return std::unexpected(errno_text("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_piped) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, spec.stdout_fd ? *spec.stdout_fd : out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, spec.stderr_fd ? *spec.stderr_fd : err[1], 2);
  // File actions run in the order added. Descriptor 3 may itself be one of the pipe ends, so it is
  // overwritten only after those were copied to 0, 1 and 2.
  if (spec.inherited_fd) posix_spawn_file_actions_adddup2(&fa, *spec.inherited_fd, 3);
  // Whatever some library opened without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, spec.inherited_fd ? 4 : 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive exec; without this reset the child would start with the
  // SIGPIPE that run_process ignores still ignored.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose id is its pid, which kill_group relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since growth would move the strings. The
  // store must outlive the posix_spawn call.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    cleanup();
    return std::unexpected(fmt::format("failed to start {}: {}", spec.program.string(), std::strerror(rc)));
  }
  Child c;
  c.pid_ = pid;
  if (stdin_piped) {
    c.in_ = std::exchange(in[1], -1);
    close_fd(in[0]);
  }
  // The ends taken become -1, so cleanup closes just the child's ends. A write end left open here
  // would keep our reads from ever seeing end-of-file.
  c.out_ = std::exchange(out[0], -1);
  c.err_ = std::exchange(err[0], -1);
  cleanup();
  return c;
}

// The field that does not apply keeps its default: exit status 3 gives exit code 3 and signal 0, a
// SIGKILL gives exit code -1 and signal 9.
void Child::record(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal_ = WTERMSIG(status);
    core_dumped_ = WCOREDUMP(status);
  }
}

bool Child::try_wait() {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == pid_) record(status);
  // ECHILD means there is no such child left to wait for. Its status is lost, but marking it
  // reaped stops callers from asking forever.
  if (r == -1 && errno == ECHILD) reaped_ = true;
  return reaped_;
}

void Child::wait() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r == -1 && errno == EINTR);
  if (r == pid_)
    record(status);
  else
    reaped_ = true;
}

void Child::detach() {
  close_all();
  pid_ = -1;
  reaped_ = false;
}

void Child::kill_group() {
  // Negating other values would hit the wrong target: 0 signals our own group, and -1 turns into
  // pid 1.
  if (pid_ <= 0) return;
  if (!reaped_) {
    // The group id is the child's pid; its own descendants are in it too.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaping comes after the signals: until then the pid cannot pass to another process.
    wait();
  } else {
    ::kill(-pid_, SIGKILL);
  }
}

[[nodiscard]] std::expected<ProcessOutcome, std::string> run_process(const ProcessSpec& spec, Clock::Duration deadline,
                                                                     Clock& clock) {
  // A child that ends before it has read its input must not end us with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto child = Child::spawn(spec, true);
  if (!child) return std::unexpected(child.error());
  ProcessOutcome outcome;
  const auto end = clock.monotonic() + deadline;
  size_t written = 0;
  int in_fd = child->stdin_fd();
  if (spec.stdin_data.empty()) {
    child->close_stdin();
    in_fd = -1;
  } else {
    // POLLOUT promises some room, not enough for all the input. A blocking write could stall past
    // the deadline while the child itself waits for us to read its output.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
  bool out_open = true, err_open = true;
  char buf[65536];
  // The child's exit alone does not end the loop: a descendant that still holds an output pipe
  // keeps it going until it closes the pipe or the deadline passes.
  while (out_open || err_open || !child->exited()) {
    const auto now = clock.monotonic();
    if (now >= end) {
      outcome.timed_out = true;
      child->kill_group();
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_open) {
      idx_out = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      idx_err = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      idx_in = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // Between 1 and 20 ms: 5000 left gives 20, a fraction of a millisecond gives 1 instead of a
    // busy loop. The cap matters because neither the child's exit nor a move of the caller's clock
    // wakes poll.
    const int timeout = static_cast<int>(std::min<long long>(std::max<long long>(remaining, 1), 20));
    int r = n > 0 ? ::poll(fds, n, timeout) : 0;
    if (n == 0) {
      // Both pipes closed: only the exit itself is missing.
      if (child->try_wait()) break;
      ::poll(nullptr, 0, timeout);
      continue;
    }
    // Returning here destroys child, which kills the group and reaps it.
    if (r < 0 && errno != EINTR) return std::unexpected(errno_text("poll", errno));
    if (r > 0) {
      auto drain = [&](int idx, int fd, bool& open, std::string& sink, bool& cut) {
        // A hang-up may leave bytes in the pipe, so it is read like data until read returns 0.
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          // The sink never exceeds the cap, so the subtraction cannot wrap. With a cap of 10, 8
          // bytes held and 5 read, 2 are kept and cut is set.
          const std::size_t keep = std::min(static_cast<std::size_t>(got), spec.output_cap - sink.size());
          sink.append(buf, keep);
          if (keep < static_cast<std::size_t>(got)) cut = true;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open = false;
        }
      };
      drain(idx_out, out_fd, out_open, outcome.out, outcome.out_cut);
      drain(idx_err, err_fd, err_open, outcome.err, outcome.err_cut);
      if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(in_fd, spec.stdin_data.data() + written, spec.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte gives the child its end-of-file. A write error such as EPIPE
        // just ends the feeding; the run goes on and its outcome counts.
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == spec.stdin_data.size()) {
          child->close_stdin();
          in_fd = -1;
        }
      }
    }
    child->try_wait();
  }
  if (!outcome.timed_out) child->wait();
  // After a timeout these values are fixed, even if the child had already exited with 0 and only a
  // descendant held a pipe.
  outcome.exit_code = outcome.timed_out ? -1 : child->exit_code();
  outcome.signal = outcome.timed_out ? SIGKILL : child->signal();
  outcome.core_dumped = !outcome.timed_out && child->core_dumped();
  return outcome;
}

[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return path;
}

}  // namespace velmoran::platform
