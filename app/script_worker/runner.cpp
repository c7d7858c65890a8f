#include "app/script_worker/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "app/platform/process/process.h"

namespace velmoran::app::script_worker {

namespace fs = std::filesystem;
using core::render::Deadline;
using core::render::MonotonicClock;
using core::render::ScriptError;
using Kind = core::render::ScriptError::Kind;

namespace {

std::unexpected<ScriptError> fail(Kind kind) {
  ScriptError e;
  e.kind = kind;
  return std::unexpected(std::move(e));
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what the pipe holds now, at most `kDrainStep` bytes a call so that a worker writing as fast
// as we read still lets the caller look at its deadline. False once the pipe is at its end (or
// broken); `sink` may be null to discard. Reading stops as soon as the sink is past its cap.
constexpr std::size_t kDrainStep = 4 << 20;

bool drain(int fd, std::string* sink, std::size_t cap) {
  char buf[65536];
  std::size_t taken = 0;
  while (taken < kDrainStep) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      taken += static_cast<std::size_t>(got);
      // Past the cap nothing more is kept: one byte beyond it is enough to tell.
      if (sink) {
        if (sink->size() <= cap) sink->append(buf, std::min<std::size_t>(got, cap + 1 - sink->size()));
        if (sink->size() > cap) return true;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    return false;
  }
  return true;
}

// The worker's pipes while it runs: the request goes in, its output is kept, its standard error is
// read and dropped so that the worker never blocks on it.
struct Pipes {
  platform::Child& child;
  const std::string& request;
  std::size_t written = 0;
  bool out_open = true;
  bool err_open = true;
  std::string out;

  bool writing() const { return child.stdin_fd() >= 0; }

  void pump() {
    while (writing()) {
      const ssize_t w = ::write(child.stdin_fd(), request.data() + written, request.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno == EINTR) continue;
      // A worker that stopped reading (it ended, or hit its limit) gets no more.
      if ((w < 0 && errno != EAGAIN) || written == request.size()) child.close_stdin();
      if (w <= 0 || !writing()) break;
    }
    if (out_open) out_open = drain(child.stdout_fd(), &out, core::render::kMaxWorkerOutputBytes);
    if (err_open) err_open = drain(child.stderr_fd(), nullptr, 0);
  }

  // Waits for any pipe to move, at most `limit`.
  void wait(std::chrono::milliseconds limit) {
    pollfd fds[3];
    nfds_t n = 0;
    if (writing()) fds[n++] = {child.stdin_fd(), POLLOUT, 0};
    if (out_open) fds[n++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) fds[n++] = {child.stderr_fd(), POLLIN, 0};
    (void)::poll(n ? fds : nullptr, n, static_cast<int>(limit.count()));
  }
};

std::optional<fs::path> own_executable() {
  auto path = platform::current_executable();
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

WorkerProcessRunner::WorkerProcessRunner(fs::path executable) : executable_(std::move(executable)) {}

std::expected<std::string, ScriptError> WorkerProcessRunner::run(std::string_view script, std::string_view config,
                                                                 Deadline kill_at) const {
  std::optional<fs::path> exe = executable_.empty() ? own_executable() : std::optional<fs::path>(executable_);
  if (!exe) return fail(Kind::WorkerFailed);
  // Oversized inputs cost nothing: no worker is started for them.
  if (script.size() > core::render::kMaxScriptBytes || config.size() > core::render::kMaxConfigBytes)
    return fail(Kind::BudgetExceeded);

  // The request's exact length, so that it is written into one buffer of that size.
  std::string request;
  request.reserve(core::render::script_worker_request_size(script, config));
  core::render::write_script_worker_request(script, config, [&request](std::string_view piece) { request += piece; });

  // A worker that ends before it has read its request must not end us with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // The worker inherits nothing it does not need: no descriptor beyond its three streams (the
  // process helper closes the others) and no variable of ours. Its one variable lets the C
  // library's heap use large pages: the worker touches about twenty times the configuration's
  // size in fresh memory, and one fault for each 4 KiB page of it costs more than the work on a
  // loaded machine.
  platform::ProcessSpec spec;
  spec.program = *exe;
  spec.args = {"--script-worker"};
  spec.env = std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
  auto child = platform::Child::spawn(spec, true);
  if (!child) return fail(Kind::WorkerFailed);
  set_nonblocking(child->stdin_fd());
  set_nonblocking(child->stdout_fd());
  // Larger pipes let a big configuration go over and come back in fewer turns between the two
  // processes (best effort: the system may refuse the size).
  if (child->stdin_fd() >= 0) (void)::fcntl(child->stdin_fd(), F_SETPIPE_SZ, 1 << 20);
  if (child->stdout_fd() >= 0) (void)::fcntl(child->stdout_fd(), F_SETPIPE_SZ, 1 << 20);
  set_nonblocking(child->stderr_fd());

  // Every way out before the worker's exit has been collected kills it first (the child's
  // destructor sends SIGKILL to its group and reaps it).
  Pipes pipes{.child = *child, .request = request, .out = {}};
  // The answer of a script that changes little is about as long as its configuration, escaped once
  // more: room for that is made once rather than at every growth.
  pipes.out.reserve(std::min(config.size() + config.size() / 4 + 4096, core::render::kMaxWorkerOutputBytes + 1));
  while (true) {
    pipes.pump();
    if (pipes.out.size() > core::render::kMaxWorkerOutputBytes) return fail(Kind::BudgetExceeded);
    const auto now = MonotonicClock::now();
    if (now >= kill_at) return fail(Kind::Timeout);
    if (child->try_wait()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - now);
    pipes.wait(std::min(left, core::render::kWorkerPollInterval));
  }
  // What the worker wrote before it ended is still in the pipe.
  if (pipes.out_open) (void)drain(child->stdout_fd(), &pipes.out, core::render::kMaxWorkerOutputBytes);
  if (pipes.out.size() > core::render::kMaxWorkerOutputBytes) return fail(Kind::BudgetExceeded);
  if (child->signal() == 0 && child->exit_code() == core::render::kWorkerBudgetExitStatus)
    return fail(Kind::BudgetExceeded);
  if (child->signal() != 0 || child->exit_code() != 0) return fail(Kind::WorkerFailed);
  return std::move(pipes.out);
}

}  // namespace velmoran::app::script_worker
