/*
 * Reads and changes the proxy settings of network services through the networksetup tool. Queries
 * run the tool directly, one process per question, and their text is parsed into snapshots.
 * Changes are first built as shell-quoted command lines and then run together by one shell script,
 * under a file lock that keeps scripts from overlapping. Restoring a snapshot combines both:
 * compare with the live state, write the differences, read again. Deadlines, the lock path and the
 * takeover revision are process-wide, each behind its own mutex.
 */
#include "app/network/sysproxy/networksetup.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/network/sysproxy/texts.h"
#include "app/platform/clock/clock.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/sysproxy/bypass.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"

namespace velmoran::app::sysproxy {

namespace cs = core::sysproxy;
using platform::ProcessOutcome;
using platform::ProcessSpec;

namespace {

// The most of a failing script's output that goes into its failure text.
constexpr std::size_t kScriptOutputLimit = 8192;

std::mutex g_deadlines_mu;
NetworksetupDeadlines g_deadlines;

// Guards the revision alone; callers can also keep it locked across several steps through
// hold_takeover_revision().
std::mutex g_revision_mu;
std::uint64_t g_revision = 0;

std::mutex g_script_lock_mu;
std::optional<std::filesystem::path> g_script_lock;

// The script lock taken: its open descriptor, or none when no lock is set or it could not be taken
// (then the script runs without it: a restore is never refused for the lock's sake).
class ScriptLock {
 public:
  // Tries the lock at once and then every 10 ms until `limit` has passed, so a limit of 0 still
  // makes one attempt. An unset path or a failed open gives a holder that is not busy; giving up
  // on the lock gives one that is.
  static ScriptLock take(std::chrono::milliseconds limit) {
    std::optional<std::filesystem::path> path;
    {
      // The path is copied and the mutex released before the wait, so changing the path never has
      // to wait for a running script.
      std::lock_guard lock(g_script_lock_mu);
      path = g_script_lock;
    }
    ScriptLock held;
    if (!path) return held;
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of unrelated child processes;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      platform::log::warn("sysproxy script lock {}: {}", path->string(), ::strerror(errno));
      return held;
    }
    held.fd_ = fd;
    auto& clock = platform::system_clock();
    const auto end = clock.monotonic() + limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means another holder and EINTR an interrupted call; both are retried until the
      // end time, while other errors stop the wait at once.
      if ((errno != EWOULDBLOCK && errno != EINTR) || clock.monotonic() >= end) {
        platform::log::warn("sysproxy script lock {}: a script of an earlier run still holds it", path->string());
        held.busy_ = true;
        held.close();
        return held;
      }
      clock.sleep_for(std::chrono::milliseconds(10));
    }
    return held;
  }
  ScriptLock() = default;
  // The source is left with -1, so its destructor does not close the descriptor that moved here.
  ScriptLock(ScriptLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), busy_(o.busy_) {}
  ScriptLock& operator=(ScriptLock&&) = delete;
  ~ScriptLock() { close(); }
  std::optional<int> fd() const { return fd_ >= 0 ? std::optional<int>(fd_) : std::nullopt; }
  bool busy() const { return busy_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  bool busy_ = false;
};

// The process helper's start failure is "failed to start <program>: <system error>"; the
// system error's own text is what the messages carry.
std::string start_error_text(const std::string& error, const std::string& program) {
  // "failed to start /bin/sh: Permission denied" becomes "Permission denied"; an error without
  // this exact prefix is returned whole.
  const std::string prefix = "failed to start " + program + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// The general format drops trailing zeros: 10000 ms gives "10" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// The first `limit` bytes of the output as text; a character cut by the limit is left out.
std::string output_head(std::string_view output, std::size_t limit) {
  if (output.size() > limit) {
    std::size_t end = limit;
    // Step back over the start of a character that the limit cut.
    std::size_t start = end;
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(output[start - 1]) & 0xC0) == 0x80) --start;
    // `start - 1` is now the lead byte of the last character. With a limit of 8192, a two-byte
    // character at offsets 8191 and 8192 would end at 8193, so the cut moves to 8191; one at 8190
    // and 8191 ends exactly at 8192 and stays.
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(output[start - 1]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (len > 1 && (start - 1) + len > end) end = start - 1;
    }
    output = output.substr(0, end);
  }
  return cs::decode_utf8_lossy(output);
}

platform::Clock::Duration query_deadline() { return networksetup_deadlines().query; }

Result<std::string> query(const std::string& verb, const std::string& service) {
  return run_networksetup({verb, service});
}

std::vector<std::string> command_lines(const std::vector<cs::ArgumentWords>& commands) {
  std::vector<std::string> lines;
  lines.reserve(commands.size());
  for (const auto& words : commands) lines.push_back(networksetup_command_line(words));
  return lines;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& line : more) to.push_back(std::move(line));
}

}  // namespace

// A signal takes precedence over the exit code: signal 9 gives "signal: 9 (SIGKILL)", a plain exit
// with code 3 gives "exit status: 3".
std::string exit_status_text(const ProcessOutcome& outcome) {
  if (outcome.signal != 0) {
    const char* abbrev = sigabbrev_np(outcome.signal);
    return fmt::format("signal: {} (SIG{}){}", outcome.signal, abbrev ? abbrev : "UNKNOWN",
                       outcome.core_dumped ? " (core dumped)" : "");
  }
  return fmt::format("exit status: {}", outcome.exit_code);
}

NetworksetupDeadlines networksetup_deadlines() {
  std::lock_guard lock(g_deadlines_mu);
  return g_deadlines;
}

// Takes effect from the next query or script; one already running keeps the deadline it read at
// its start.
void set_networksetup_deadlines(NetworksetupDeadlines deadlines) {
  std::lock_guard lock(g_deadlines_mu);
  g_deadlines = deadlines;
}

// Runs the tool with `words` as separate arguments, with no shell between, so a service name with
// spaces needs no quoting here. Success returns standard output alone; standard error is used only
// in the failure text.
Result<std::string> run_networksetup(const std::vector<std::string>& words) {
  ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Networksetup);
  spec.args = words;
  const auto deadline = query_deadline();
  auto outcome = platform::run_process(spec, deadline);
  if (!outcome) return fail(texts::run_networksetup_failed(start_error_text(outcome.error(), spec.program.string())));
  if (outcome->success()) return cs::decode_utf8_lossy(outcome->out);
  core::Message detail;
  if (outcome->timed_out) {
    // A query that hangs would hold the takeover lock for good: it is stopped like a script.
    detail = texts::query_timed_out(seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
  } else {
    // The tool's output, then "Exit status: …"; an empty output leaves no blank lines in front.
    const std::string output = fmt::format("{}\n{}\n", trimmed(cs::decode_utf8_lossy(outcome->out)),
                                           trimmed(cs::decode_utf8_lossy(outcome->err)));
    // `kept` is a view into `output`, so the pointer difference is the offset of the first
    // character that is not blank. Only the front is cut: with nothing on standard output and
    // "bad" on standard error, the head is "bad" plus its newline, which puts the exit status on a
    // line of its own.
    const std::string_view kept = core::text::trim(output);
    const std::string head = kept.empty() ? std::string() : output.substr(kept.data() - output.data());
    detail = core::Message::list(
        {core::Message::verbatim(head), texts::exit_status(), core::Message::verbatim(exit_status_text(*outcome))},
        core::kNoSeparator);
  }
  return fail(texts::networksetup_failed(fmt::format("{}", fmt::join(words, " ")), std::move(detail)));
}

Result<std::vector<std::string>> list_network_services() {
  auto output = run_networksetup({"-listallnetworkservices"});
  if (!output) return std::unexpected(std::move(output.error()));
  return cs::parse_service_list(*output);
}

// Asks four questions, and a failure in any of them discards what was read so far: the caller gets
// a full snapshot or an error, never a partly filled one.
Result<ServiceSnapshot> read_service_snapshot(const std::string& service) {
  ServiceSnapshot snapshot;
  // Pairs each query with the field its answer fills, so the loop can treat the three protocols
  // alike.
  const std::pair<const char*, std::optional<ProxyEndpoint> ServiceSnapshot::*> proxies[] = {
      {"-getwebproxy", &ServiceSnapshot::web},
      {"-getsecurewebproxy", &ServiceSnapshot::secure},
      {"-getsocksfirewallproxy", &ServiceSnapshot::socks},
  };
  for (const auto& [verb, member] : proxies) {
    auto output = query(verb, service);
    if (!output) return std::unexpected(std::move(output.error()));
    snapshot.*member = cs::parse_proxy_output(*output);
  }
  auto bypass = query("-getproxybypassdomains", service);
  if (!bypass) return std::unexpected(std::move(bypass.error()));
  snapshot.bypass = cs::bypass_text(*bypass);
  return snapshot;
}

// Asks about all three protocols even after one reports on, so a later query that fails turns the
// answer into an error.
Result<bool> any_proxy_enabled(const std::string& service) {
  bool enabled = false;
  for (const char* verb : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
    auto output = query(verb, service);
    if (!output) return std::unexpected(std::move(output.error()));
    enabled = enabled || cs::output_reports_enabled(*output);
  }
  return enabled;
}

// Compares protocol by protocol with the live state. A mismatch does not end the queries, so a
// later read failure is still reported as an error and not as false.
Result<bool> snapshot_matches_live(const std::string& service, const ServiceSnapshot& saved) {
  bool matches = true;
  const std::pair<const char*, const std::optional<ProxyEndpoint>*> proxies[] = {
      {"-getwebproxy", &saved.web},
      {"-getsecurewebproxy", &saved.secure},
      {"-getsocksfirewallproxy", &saved.socks},
  };
  for (const auto& [verb, expected] : proxies) {
    auto output = query(verb, service);
    if (!output) return std::unexpected(std::move(output.error()));
    // On live: the saved endpoint must be there and equal the one the tool prints, host and port;
    // off live: nothing may have been saved.
    const bool live_on = cs::output_reports_enabled(*output);
    matches = matches && (live_on ? expected->has_value() && cs::parse_proxy_output(*output) == *expected
                                  : !expected->has_value());
  }
  // A snapshot without a saved bypass list says nothing about it, so the live list is neither read
  // nor compared.
  if (saved.bypass) {
    auto output = query("-getproxybypassdomains", service);
    if (!output) return std::unexpected(std::move(output.error()));
    matches = matches && cs::bypass_text(*output) == *saved.bypass;
  }
  return matches;
}

Result<std::set<std::string>> excluded_services() {
  auto output = run_networksetup({"-listnetworkserviceorder"});
  if (!output) return std::unexpected(std::move(output.error()));
  return cs::parse_excluded_services(*output);
}

std::string networksetup_command_line(const std::vector<std::string>& words) {
  // These lines are read by a shell, unlike the words given to run_networksetup, so the program
  // path and each word are quoted; a service such as Thunderbolt Bridge must stay one argument.
  std::string line = cs::shell_quote(platform::tool_paths().path(platform::Tool::Networksetup).string());
  for (const auto& word : words) {
    line.push_back(' ');
    line += cs::shell_quote(word);
  }
  return line;
}

std::vector<std::string> set_proxy_commands(const std::string& service, std::uint16_t port,
                                            const std::vector<std::string>& user_bypass) {
  return command_lines(cs::set_proxy_arguments(service, port, user_bypass));
}

std::vector<std::string> proxy_off_commands(const std::string& service) {
  return command_lines(cs::proxy_off_arguments(service));
}

std::vector<std::string> restore_snapshot_commands(const std::string& service, const ServiceSnapshot& saved) {
  return command_lines(cs::restore_snapshot_arguments(service, saved));
}

// Passing no path switches the locking off for later scripts.
void set_sysproxy_script_lock(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_script_lock_mu);
  g_script_lock = std::move(path);
}

// Takes the lock and releases it again at once. The result is false only when the wait was given
// up; with no lock path set, or a lock file that cannot be opened, it is true without waiting.
bool wait_for_running_scripts(std::chrono::milliseconds limit) { return !ScriptLock::take(limit).busy(); }

Result<> run_sysproxy_script(const std::vector<std::string>& command_lines, bool keep_going) {
  const core::Message timed_out = texts::script_timed_out();
  const auto deadline = networksetup_deadlines().script;
  // The wait for the lock has the script's deadline as its limit and the script then gets the full
  // deadline again, so with 20 s the call can last about 40 s. `lock` must live until the function
  // returns.
  const auto lock = ScriptLock::take(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // The script reaches the shell on its standard input, not as one argument: a long bypass list
  // makes it longer than the system lets one argument (or all of them) be.
  spec.args = {"-s"};
  spec.stdin_data = cs::sysproxy_script(command_lines, keep_going);
  // A flock belongs to the open file description, so a shell that inherits the descriptor keeps
  // the lock even after this process has closed its own copy or ended.
  spec.inherited_fd = lock.fd();
  auto outcome = platform::run_process(spec, deadline);
  if (!outcome) {
    const std::string& error = outcome.error();
    if (error.starts_with("failed to start "))
      return fail(texts::script_start_failed(start_error_text(error, spec.program.string())));
    // Waiting for the script failed: it ends like a script that ran out of time.
    if (error.starts_with("poll: ")) return fail(timed_out);
    return fail(core::Message::verbatim(error));
  }
  // Checked ahead of the exit status, so a script stopped at its deadline is reported as timed out
  // and not by the way it ended.
  if (outcome->timed_out) return fail(timed_out);
  if (outcome->success()) return {};
  // The script sends everything to standard error; whatever came before that is kept in front.
  const std::string output = output_head(outcome->out + outcome->err, kScriptOutputLimit);
  return fail(texts::script_failed(exit_status_text(*outcome), output));
}

// Collects the commands of all services whose proxies are on into one script. A service that
// cannot be read adds an error but does not keep the others from being switched off, so a failure
// result can follow a partial change.
Result<> switch_off_service_proxies(const std::vector<std::string>& services) {
  std::vector<core::Message> errors;
  std::vector<std::string> commands;
  for (const auto& service : services) {
    auto on = any_proxy_enabled(service);
    if (!on)
      errors.push_back(texts::service_failure(service, on.error()));
    else if (*on)
      append(commands, proxy_off_commands(service));
  }
  if (auto run = run_sysproxy_script(commands, true); !run) errors.push_back(std::move(run.error()));
  if (errors.empty()) return {};
  return fail(texts::joined_by_wide_semicolon(std::move(errors)));
}

// Works in three passes: compare each entry with the live state, write all differing entries in
// one script, then read those back. Entries that already match are not written, and a refused or
// unreadable entry does not stop the rest.
Result<> restore_and_verify_snapshot(const SnapshotMap& snapshot) {
  std::vector<core::Message> errors;
  std::vector<std::string> commands;
  // Points into the caller's map, which stays unchanged for the whole call, so the entries need no
  // copy.
  std::vector<const SnapshotMap::value_type*> restored;
  for (const auto& entry : snapshot) {
    // A snapshot from a file on disk becomes words of the script: what would change a command is
    // refused here, before any query names the service.
    if (auto refusal = cs::snapshot_refusal(entry.first, entry.second)) {
      errors.push_back(std::move(*refusal));
      continue;
    }
    auto matches = snapshot_matches_live(entry.first, entry.second);
    if (!matches) {
      errors.push_back(texts::service_failure(entry.first, matches.error()));
    } else if (!*matches) {
      append(commands, restore_snapshot_commands(entry.first, entry.second));
      restored.push_back(&entry);
    }
  }
  // The second reading happens only after a script that succeeded; otherwise the script's own
  // error stands for all the services it was to change.
  if (auto run = run_sysproxy_script(commands, true); !run) {
    errors.push_back(std::move(run.error()));
  } else {
    for (const auto* entry : restored) {
      // A successful exit alone is not taken as proof: the settings must now read back as saved,
      // or the service is reported as a mismatch.
      auto matches = snapshot_matches_live(entry->first, entry->second);
      if (!matches)
        errors.push_back(texts::service_failure(entry->first, matches.error()));
      else if (!*matches)
        errors.push_back(texts::restore_mismatch(entry->first));
    }
  }
  if (errors.empty()) return {};
  return fail(core::Message::list(std::move(errors), texts::failure_separator));
}

core::Message rollback_incomplete_text(const core::Message& failure) { return texts::rollback_incomplete(failure); }

void bump_takeover_revision() {
  std::lock_guard lock(g_revision_mu);
  ++g_revision;  // unsigned: wraps to 0 after 2^64 - 1
}

// A snapshot of the counter that may be outdated as soon as it returns. Two equal readings mean
// that no bump came between them, short of a full wrap.
std::uint64_t takeover_revision() {
  std::lock_guard lock(g_revision_mu);
  return g_revision;
}

// While the returned lock lives, bumps from other threads wait, so the revision cannot change. The
// holding thread must not call bump_takeover_revision() or takeover_revision(), which lock the
// same non-recursive mutex.
std::unique_lock<std::mutex> hold_takeover_revision() { return std::unique_lock(g_revision_mu); }

// The argument only shows that the caller holds the lock from hold_takeover_revision(); it is not
// checked, and nothing is locked here.
std::uint64_t takeover_revision_held(const std::unique_lock<std::mutex>&) { return g_revision; }

}  // namespace velmoran::app::sysproxy
