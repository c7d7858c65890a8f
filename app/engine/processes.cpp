/*
 * Identifies engine processes and the listeners on their ports, and stops engines that the
 * application did not start as its own children. Evidence comes from /proc, from ps and lsof run
 * under a deadline, and from the controller's HTTP answer. A pid alone proves nothing, since the
 * system reuses pids, so a stop combines it with the executable path and start time and checks
 * both again before each signal. When the path can't be resolved, the descriptor in the runtime
 * directory has to supply the proof. No state is kept between calls.
 */
#include "app/engine/processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/admin.h"
#include "app/engine/descriptor.h"
#include "app/engine/http.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

// POSIX leaves this declaration to the program; process_start_time copies the environment from it.
extern char** environ;

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

// Resolves links and needs the file to exist; an error becomes an empty result, so callers can
// treat it as not knowing.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Splits at line feeds and drops one carriage return before each. Empty lines inside the text are
// kept, but a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Gives every external tool the same deadline, so a hanging ps or lsof can't block its caller
// without end.
[[nodiscard]] std::expected<platform::ProcessOutcome, std::string> run_tool(
    platform::Tool t, std::vector<std::string> args, platform::Clock& clock,
    std::optional<std::vector<std::string>> env = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(t);
  spec.args = std::move(args);
  spec.env = std::move(env);
  return platform::run_process(spec, kToolDeadline, clock);
}

// Polls `gone` until it holds (true) or `limit` has passed (false), 50 ms apart.
template <class F>
bool poll_gone(F gone, platform::Clock::Duration limit, platform::Clock& clock) {
  const auto deadline = clock.monotonic() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a limit of
    // zero, and once more after the last sleep.
    if (gone()) return true;
    const auto now = clock.monotonic();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left: with 20 ms remaining it waits 20 ms, not 50.
    clock.sleep_for(std::min<platform::Clock::Duration>(deadline - now, 50ms));
  }
}

bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched. The state letter follows it after one space.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Splitting into components makes repeated slashes irrelevant while a trailing slash still counts,
// because it adds an empty last component.
std::vector<fs::path> components(const fs::path& p) { return {p.begin(), p.end()}; }

}  // namespace

std::optional<fs::path> process_exe_path(pid_t pid) {
  if (pid < 1) return std::nullopt;
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error and adds no terminator. A result that fills the
  // buffer may be cut short, so it is refused rather than compared as a wrong path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Differs is a positive finding that callers take as proof that the engine is gone, so everything
// that can't be resolved has to be Unknown. An executable deleted while it runs is such a case:
// Linux appends " (deleted)" to the link target, which then normally resolves to no file.
PathMatch process_path_matches(pid_t pid, const fs::path& expected) {
  auto actual = process_exe_path(pid);
  if (!actual || !core::text::is_valid_utf8(actual->string())) return PathMatch::Unknown;
  auto a = canonical_of(*actual);
  auto e = canonical_of(expected);
  if (!a || !e) return PathMatch::Unknown;
  return paths_equal(*a, *e) ? PathMatch::Same : PathMatch::Differs;
}

// The result is only good for comparing with another result of this method. An inherited LC_ALL is
// left out and C put in its place, so the same process gives the same text each time.
std::optional<std::string> process_start_time(pid_t pid, platform::Clock& clock) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C");
  auto r = run_tool(platform::Tool::Ps, {"-p", std::to_string(pid), "-o", "lstart="}, clock, env);
  if (!r || !r->success() || !core::text::is_valid_utf8(r->out)) return std::nullopt;
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Blank output means that ps named no start time, and an empty text must not later compare equal
  // to another one.
  if (core::text::trim(out).empty()) return std::nullopt;
  return out;
}

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// A pid of zero or below addresses process groups in kill, so it is refused first. EPERM means
// that the process exists under another user. A zombie still accepts signal 0 but no longer runs,
// so it counts as gone.
bool pid_alive(pid_t pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

// A different executable under this pid means the number now belongs to another program. With an
// Unknown path the answer rests on the pid being dead.
bool external_core_gone(pid_t pid, const fs::path& expected) {
  if (process_path_matches(pid, expected) == PathMatch::Differs) return true;
  return !pid_alive(pid);
}

// Compares whole lines of lsof's field output, where a process is written as "p" and its pid; a
// search for a prefix would let 12 match p123.
bool pid_listens_on_port(const std::vector<std::string>& lines, pid_t pid) {
  const std::string want = "p" + std::to_string(pid);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == want; });
}

namespace {

// The lsof name line of an executable that an update set aside: <T>/<prefix…>/current_app/Contents/MacOS/<name>.
bool set_aside_line_matches(const std::string& line, const fs::path& expected, const std::optional<fs::path>& tmp) {
  // The leading n marks a file name in lsof's field output.
  if (!tmp || line.empty() || line[0] != 'n') return false;
  const fs::path file = expected.filename();
  if (file.empty()) return false;
  auto ends_with = [&](std::initializer_list<const char*> tail) {
    auto parts = components(expected);
    if (parts.size() < tail.size()) return false;
    std::size_t i = parts.size() - tail.size();
    for (const char* t : tail)
      if (parts[i++] != t) return false;
    return true;
  };
  // Only an engine inside the application bundle can have been set aside by an update, so other
  // expected paths never match.
  if (!ends_with({"Velmoran.app", "Contents", "MacOS", "mihomo"}) &&
      !ends_with({"Velmoran.app", "Contents", "MacOS", "sing-box"}))
    return false;
  const fs::path named(line.substr(1));
  auto rest_parts = components(named);
  auto tmp_parts = components(*tmp);
  // Exactly five components must follow the temporary directory: the set-aside directory,
  // current_app, Contents, MacOS and the file name. With /tmp, which has two components, the named
  // path must have seven.
  if (rest_parts.size() != tmp_parts.size() + 5 || !std::equal(tmp_parts.begin(), tmp_parts.end(), rest_parts.begin()))
    return false;
  const std::string dir = rest_parts[tmp_parts.size()].string();
  // Demands at least one character after the prefix; the check below then allows only letters and
  // digits in the whole directory name.
  if (dir.size() <= kUpdaterSetAsidePrefix.size() || !dir.starts_with(kUpdaterSetAsidePrefix)) return false;
  if (!std::all_of(dir.begin(), dir.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  return rest_parts[tmp_parts.size() + 1] == "current_app" && rest_parts[tmp_parts.size() + 2] == "Contents" &&
         rest_parts[tmp_parts.size() + 3] == "MacOS" && rest_parts[tmp_parts.size() + 4] == file;
}

}  // namespace

// Serves when the executable path no longer resolves, as after an update moved the bundle. Every
// link must hold: the descriptor names this pid and path, the process maps the set-aside
// executable, it listens on the recorded port, and the controller there accepts the recorded
// secret. The local file is read first, so a mismatch costs no tool run.
bool verify_core_by_descriptor(pid_t pid, const fs::path& expected, const fs::path& runtime_dir,
                               platform::Clock& clock) {
  auto d = read_core_descriptor(runtime_dir);
  if (!d || static_cast<pid_t>(d->pid) != pid || !d->binary_path || !paths_equal(*d->binary_path, expected) ||
      d->secret.empty())
    return false;
  // The -a flag makes lsof require all the conditions together; without it, they would be
  // alternatives.
  auto txt = run_tool(platform::Tool::Lsof, {"-a", "-p", std::to_string(pid), "-d", "txt", "-Fn"}, clock);
  if (!txt || txt->timed_out || txt->exit_code != 0) return false;
  std::optional<fs::path> tmp;
  const char* tmpdir = std::getenv("TMPDIR");
  // Canonical because lsof reports resolved paths, while the temporary directory is often reached
  // through a link.
  tmp = canonical_of(tmpdir && *tmpdir ? fs::path(tmpdir) : fs::temp_directory_path());
  const auto lines = split_lines(core::text::to_well_formed_utf8(txt->out));
  if (!std::any_of(lines.begin(), lines.end(),
                   [&](const std::string& l) { return set_aside_line_matches(l, expected, tmp); }))
    return false;
  auto listen = run_tool(
      platform::Tool::Lsof,
      {"-nP", "-a", "-p", std::to_string(pid), "-i", fmt::format("TCP:{}", d->port), "-sTCP:LISTEN", "-Fp"}, clock);
  if (!listen || !listen->success() || !pid_listens_on_port(split_lines(listen->out), pid)) return false;
  return probe_controller_identity(d->secret, d->port, pid, clock);
}

// Both sides are resolved before comparing, so a link to the file also matches. A failed lsof run
// or a file that doesn't resolve gives false, which therefore means not shown rather than
// disproved.
bool process_maps_file(pid_t pid, const fs::path& file, platform::Clock& clock) {
  const auto wanted = canonical_of(file);
  if (pid <= 0 || !wanted) return false;
  auto txt = run_tool(platform::Tool::Lsof, {"-a", "-p", std::to_string(pid), "-d", "txt", "-Fn"}, clock);
  if (!txt || txt->timed_out || txt->exit_code != 0) return false;
  for (const auto& line : split_lines(core::text::to_well_formed_utf8(txt->out))) {
    if (!line.starts_with("n")) continue;
    if (const auto named = canonical_of(fs::path(line.substr(1))); named && paths_equal(*named, *wanted)) return true;
  }
  return false;
}

// Port zero and dead pids are refused before lsof runs. Any failure of the tool also gives false,
// so true needs a positive listing.
bool pid_owns_listener(pid_t pid, std::uint16_t port, platform::Clock& clock) {
  if (pid <= 0 || port == 0 || !pid_alive(pid)) return false;
  auto listen = run_tool(
      platform::Tool::Lsof,
      {"-nP", "-a", "-p", std::to_string(pid), "-i", fmt::format("TCP:{}", port), "-sTCP:LISTEN", "-Fp"}, clock);
  return listen && listen->success() && pid_listens_on_port(split_lines(listen->out), pid);
}

bool engine_owns_listener(const platform::ProcessIdentity& engine, std::uint16_t port, platform::Clock& clock) {
  // lsof looks the process up by pid alone and takes time. Checking the identity on both sides
  // keeps a process that took over the pid in between from passing as the engine.
  return platform::process_is(engine) && pid_owns_listener(engine.pid, port, clock) && platform::process_is(engine);
}

// An endpoint without a recorded owner is never verified, whoever listens on its port.
bool endpoint_owner_verified(const bridge::ControllerEndpoint& endpoint, platform::Clock& clock) {
  return endpoint.owner && engine_owns_listener(*endpoint.owner, endpoint.port, clock);
}

// Pairs the pid with its start ticks, so a later reuse of the number can be told apart. The path
// comes from the binary given, not from the process itself.
std::optional<platform::ProcessIdentity> spawned_engine_identity(pid_t pid, const fs::path& binary) {
  const auto start = platform::process_start_ticks(pid);
  const auto exe = canonical_of(binary);
  if (!start || !exe) return std::nullopt;
  return platform::ProcessIdentity{pid, *exe, *start};
}

bool probe_controller_identity(const std::string& secret, std::uint16_t port, pid_t pid, platform::Clock& clock) {
  const auto deadline = clock.monotonic() + 2s;
  const std::string url = fmt::format("http://127.0.0.1:{}/version", port);
  // The deadline is tested only between rounds. If each probe uses its full 800 ms, rounds start
  // near 0 and 1.1 s, and the method ends near 2.2 s; quick refusals allow about seven attempts.
  while (clock.monotonic() < deadline) {
    if (!pid_alive(pid)) return false;
    if (probe_status(url, secret, 800ms, clock) == 200) return true;
    // The 300 ms pause is cut into 50 ms steps, so the death of the process ends the wait early.
    for (int i = 0; i < 6; ++i) {
      if (!pid_alive(pid)) return false;
      clock.sleep_for(50ms);
    }
  }
  return false;
}

// Answers true only when the process is gone or its stop was confirmed. Without an expected path
// nothing can be verified, so no signal is sent and only a dead pid counts as success.
bool external_core_kill(pid_t pid, const std::optional<fs::path>& expected, const fs::path& runtime_dir,
                        platform::Clock& clock) {
  if (!expected) {
    if (pid_alive(pid)) {
      platform::log::warn("core kill: refusing to signal unverified external pid {}", pid);
      return false;
    }
    return true;
  }
  const fs::path& path = *expected;
  // Read before the path is checked, so the identity accepted below is tied to this start time; a
  // process that takes the pid later shows another one.
  const auto start_time = process_start_time(pid, clock);
  if (process_path_matches(pid, path) == PathMatch::Differs) return true;
  if (!pid_alive(pid)) return true;
  if (process_path_matches(pid, path) != PathMatch::Same && !verify_core_by_descriptor(pid, path, runtime_dir, clock)) {
    platform::log::warn("core kill: cannot verify external process identity; retaining descriptor");
    return false;
  }
  auto gone = [&] { return process_path_matches(pid, path) == PathMatch::Differs || !pid_alive(pid); };
  // When proof fails, the process may simply have exited meanwhile, so that is checked before the
  // stop is reported as unconfirmed.
  auto gone_or_unconfirmed = [&] { return gone() ? StopOutcome::AlreadyGone : StopOutcome::Unconfirmed; };
  // Before each signal: still the same process (same start time, same executable or its proof).
  auto still_ours = [&]() -> std::optional<StopOutcome> {
    // An empty result means go ahead with the signal; any value ends the stop with that outcome.
    if (gone()) return StopOutcome::AlreadyGone;
    auto again = process_start_time(pid, clock);
    if (!again || *again != *start_time) return gone_or_unconfirmed();
    if (process_path_matches(pid, path) != PathMatch::Same && !verify_core_by_descriptor(pid, path, runtime_dir, clock))
      return gone_or_unconfirmed();
    return std::nullopt;
  };
  // EPERM means the engine runs under another user, so the privileged script repeats the stop with
  // the same path and start time. Its outcome counts only if the process is then seen to go within
  // two seconds. ESRCH means the pid vanished between check and signal.
  auto refused = [&](int err) {
    if (err == EPERM) {
      auto outcome = privileged_stop_script(pid, path, *start_time, clock);
      if (!outcome) return StopOutcome::PermissionDenied;
      return poll_gone(gone, 2s, clock) ? *outcome : StopOutcome::PermissionDenied;
    }
    if (err == ESRCH) return external_core_gone(pid, path) ? StopOutcome::AlreadyGone : StopOutcome::Unconfirmed;
    return StopOutcome::Unconfirmed;
  };
  const StopOutcome outcome = [&] {
    if (gone()) return StopOutcome::AlreadyGone;
    if (!start_time) return gone_or_unconfirmed();  // no start time: no signal
    if (auto o = still_ours()) return *o;
    if (pid < 1) return StopOutcome::Unconfirmed;
    if (::kill(pid, SIGTERM) != 0) return refused(errno);
    if (poll_gone(gone, 5s, clock)) return StopOutcome::Terminated;
    // Up to five seconds have passed since SIGTERM, enough for the pid to change hands, so the
    // full proof is repeated before SIGKILL.
    if (auto o = still_ours()) return *o;
    if (::kill(pid, SIGKILL) != 0) return refused(errno);
    if (poll_gone(gone, 2s, clock)) return StopOutcome::Killed;
    return StopOutcome::Unconfirmed;
  }();
  append_core_decision_log(runtime_dir,
                           fmt::format("external core stop: pid={} outcome={}", pid, stop_outcome_name(outcome)));
  return verified(outcome);
}

sockaddr_in ipv4_address(const char* dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

[[nodiscard]] std::expected<void, std::error_code> port_bind_test(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  auto fail = [fd] {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  const int one = 1;
  // Lets the test bind while old connections on the port are still in TIME_WAIT, which would
  // otherwise make it look occupied.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail();
  // bind alone isn't enough: on Linux two sockets with SO_REUSEADDR can share an address until one
  // of them listens.
  if (::listen(fd, 1) != 0) return fail();
  ::close(fd);
  return {};
}

[[nodiscard]] std::expected<void, std::error_code> wait_port_bindable(const sockaddr_in& address, int limit_secs,
                                                                      platform::Clock& clock) {
  const auto deadline = clock.monotonic() + std::chrono::seconds(limit_secs);
  for (;;) {
    auto r = port_bind_test(address);
    // The first test runs before any deadline check, so a limit of zero still tries once. On
    // expiry the caller gets the error of the last attempt.
    if (r) return r;
    if (clock.monotonic() >= deadline) return r;
    clock.sleep_for(100ms);
  }
}

std::vector<std::string> quoted_canonical_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto c = canonical_of(p);
    // Paths that don't exist or aren't UTF-8 are left out, so the result may be shorter than the
    // input or empty.
    if (!c || !core::text::is_valid_utf8(c->string())) continue;
    out.push_back(core::sysproxy::shell_quote(c->string()));
  }
  return out;
}

std::optional<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. The socket
  // is closed before returning, so the number is not reserved for the caller.
  sockaddr_in a = ipv4_address("127.0.0.1", 0);
  socklen_t len = sizeof a;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::vector<fs::path> known_core_paths(const fs::path& binary, const fs::path& runtime_dir) {
  std::vector<fs::path> paths{binary};
  const char* names[] = {"mihomo", "sing-box"};
  if (auto self = process_exe_path(::getpid()); self && self->has_parent_path())
    for (const char* n : names) paths.push_back(self->parent_path() / n);
  const fs::path data = runtime_dir.parent_path();
  std::error_code ec;
  // A missing directory sets the error code and the loop body never runs; an error while advancing
  // ends the listing with what was found so far.
  for (fs::directory_iterator it(data / "tun-binaries", ec), end; !ec && it != end; it.increment(ec))
    for (const char* n : names) paths.push_back(it->path() / n);
  for (const char* n : names) paths.push_back(data / n);
  // The download installs the engines here: leftovers of those count as ours too.
  for (const char* n : names) paths.push_back(data / "binaries" / n);
  // A path that is a link stands for its target too, since the kernel reports the target.
  const std::size_t given = paths.size();
  for (std::size_t i = 0; i < given; ++i)
    if (auto c = canonical_of(paths[i]); c && !paths_equal(*c, paths[i])) paths.push_back(*c);
  // unique removes only neighbours, so equal paths must first be brought together by the same
  // component order that paths_equal uses.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return components(a) < components(b); });
  paths.erase(std::unique(paths.begin(), paths.end(), paths_equal), paths.end());
  return paths;
}

std::vector<std::pair<pid_t, fs::path>> processes_with_paths(const std::vector<fs::path>& paths) {
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long v = std::strtol(e->d_name, &end, 10);
      // Accepts only names that are entirely a positive number, which skips entries such as self.
      if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<std::pair<pid_t, fs::path>> out;
  for (pid_t pid : pids) {
    auto exe = process_exe_path(pid);
    if (!exe || !core::text::is_valid_utf8(exe->string())) continue;
    for (const auto& p : paths) {
      // The first matching path wins, so a process appears at most once, and the pairs come out in
      // ascending pid order.
      if (paths_equal(*exe, p)) {
        out.emplace_back(pid, p);
        break;
      }
    }
  }
  return out;
}

std::vector<PortListener> port_listeners(std::uint16_t port, platform::Clock& clock) {
  std::vector<PortListener> out;
  auto r = run_tool(platform::Tool::Lsof, {"-n", "-P", "-i", fmt::format("TCP:{}", port), "-sTCP:LISTEN"}, clock);
  if (!r) return out;
  const auto lines = split_lines(core::text::to_well_formed_utf8(r->out));
  // Starts at 1 because lsof prints a heading line first. A process with both an IPv4 and an IPv6
  // listener on the port has two rows and is listed twice.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string command, pid_text;
    if (!(words >> command >> pid_text)) continue;
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string cmdline;
    // If ps fails, the listener is still reported, with an empty command line.
    if (auto ps = run_tool(platform::Tool::Ps, {"-p", std::to_string(pid), "-o", "command="}, clock);
        ps && ps->success())
      cmdline = std::string(core::text::trim(core::text::to_well_formed_utf8(ps->out)));
    out.push_back({static_cast<pid_t>(pid), std::move(cmdline)});
  }
  return out;
}

bool port_has_listener(const sockaddr_in& address) {
  sockaddr_in a = address;
  // The wildcard is an address to bind, not a destination, so the loopback address is asked
  // instead.
  if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool accepted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 200 ms. A refused connection also becomes writable, so only SO_ERROR tells
    // whether it was accepted.
    if (::poll(&p, 1, 200) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return accepted;
}

bool privileged_port_cleanup(std::uint16_t port, const std::vector<fs::path>& paths, const fs::path& runtime_dir,
                             platform::Clock& clock) {
  const auto quoted = quoted_canonical_paths(paths);
  // Without a path there is no pattern to limit the script to engines, so it isn't run at all.
  if (quoted.empty()) return false;
  std::string pattern;
  // Joins the quoted paths into one shell case pattern, such as '/a/mihomo'|'/b/sing-box'; the
  // quotes keep special characters in a path literal.
  for (const auto& q : quoted) pattern += (pattern.empty() ? "" : "|") + q;
  const std::string lsof = core::sysproxy::shell_quote(platform::tool_paths().path(platform::Tool::Lsof).string());
  // Each listener must have a known engine path, and it must still hold the port after its start
  // time was read; only then is it stopped. The script succeeds if at least one process was
  // stopped.
  const std::string script = fmt::format(
      "{library}\n"
      "pids=$({lsof} -t -nP -i TCP:{port} -sTCP:LISTEN 2>/dev/null)\n"
      "stopped=0\n"
      "for p in $pids; do\n"
      "  case \"$p\" in ''|*[!0-9]*) continue ;; esac\n"
      "  actual=$(process_path \"$p\")\n"
      "  case \"$actual\" in\n"
      "    {pattern})\n"
      "      started=$(process_start \"$p\")\n"
      "      {lsof} -t -nP -a -p \"$p\" -i TCP:{port} -sTCP:LISTEN 2>/dev/null | /usr/bin/grep -Fxq \"$p\" || "
      "continue\n"
      "      stop_core \"$p\" \"$actual\" \"$started\" && stopped=1\n"
      "      ;;\n"
      "  esac\n"
      "done\n"
      "[ \"$stopped\" = 1 ]",
      fmt::arg("library", privileged_stop_library()), fmt::arg("lsof", lsof), fmt::arg("port", port),
      fmt::arg("pattern", pattern));
  auto out = run_admin_script(script, clock);
  if (!out) return false;
  // osascript turns the script's line feeds into carriage returns: both end a line.
  std::string line;
  // Only lines that are exactly TERM or KILL reach the decision log; other output is dropped.
  auto flush = [&] {
    if (line == "TERM" || line == "KILL")
      append_core_decision_log(runtime_dir, fmt::format("port cleanup: port={} outcome={}", port, line));
    line.clear();
  };
  for (char c : *out) {
    if (c == '\n' || c == '\r')
      flush();
    else
      line.push_back(c);
  }
  // The last line may come without an ending: for "TERM\rKILL" the second entry is written only
  // here.
  flush();
  return true;
}

}  // namespace velmoran::app::engine
