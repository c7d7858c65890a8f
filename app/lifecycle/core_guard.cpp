/*
 * Puts the macOS system proxy back when the proxy engine has died and the application is no longer
 * there to do it. One half runs in the application: it writes a launch agent's plist and has
 * launchctl load and start it. The other half is the process that agent starts, which polls the
 * engine, the session record and the application's pid file. The session record ties a guard to
 * one proxy journal and one engine descriptor by their SHA-256 digests, so a change to either ends
 * the guard without a restore. After two passes in a row with the engine gone, the guard takes two
 * locks, checks everything again, restores from the journal and leaves a notice.
 */
#include "app/lifecycle/core_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data/instance_lock.h"
#include "app/engine/adoption.h"
#include "app/engine/descriptor.h"
#include "app/engine/digest.h"
#include "app/engine/processes.h"
#include "app/lifecycle/texts.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/platform/log/log.h"
#include "app/platform/net/loopback.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/journal.h"
#include "core/notices/notice.h"
#include "core/notices/publish.h"
#include "core/notices/redaction.h"
#include "core/text/utf8.h"

namespace velmoran::app::lifecycle {

using namespace std::chrono_literals;
using core::sysproxy::Journal;
using core::sysproxy::ServiceSnapshot;

namespace {

// Applies to one launchctl run, not to a registration: register_guard_agent makes three runs, so
// it can wait about 15 seconds in the worst case.
constexpr auto kLaunchctlDeadline = 5s;
constexpr auto kLaunchctlPoll = 20ms;
constexpr const char* kGuardLog = "logs/kernel-guard.log";
constexpr const char* kLoopback = "127.0.0.1";

// The reason of a failure is dropped: to the callers a missing file and an unreadable one are the
// same.
std::optional<std::string> read_bytes(const fs::path& path) {
  auto r = core::fs::read_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> read_journal(const fs::path& path) {
  auto r = core::sysproxy::read_journal_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// lstat rather than stat, so that a dangling symbolic link still counts as present. The restore
// uses this to tell "no journal" from "a journal that cannot be read".
bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads a digest written as an array of numbers from 0 to 255. One element outside that range,
// negative or not an integer refuses the whole array. The length is not checked here; a digest of
// the wrong length simply fails the comparison in session_still_matches.
std::optional<Digest> digest_of(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  Digest out;
  for (const auto& e : value) {
    if (!e.is_number_unsigned()) return std::nullopt;
    const auto v = e.get<std::uint64_t>();
    if (v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

// ---- The session record ----

std::string uuid_to_string(const std::array<std::uint8_t, 16>& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the usual groups of 8, 4, 4, 4 and 12 hex
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

// Turns the hex digest back into raw bytes, two digits at a time: "0f" becomes 15. A SHA-256 of 64
// digits gives 32 bytes, the form the session record stores.
Digest sha256_bytes(std::string_view bytes) {
  const std::string hex = engine::sha256_hex(bytes);
  Digest out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

[[nodiscard]] Result<std::string> serialize_session(const Session& s) {
  // The JSON library throws when it dumps a string that is not UTF-8, so such an id is turned into
  // an ordinary failure first.
  if (!core::text::is_valid_utf8(s.id)) return fail(texts::session_id_not_utf8());
  // Writes the bytes as decimal numbers, such as [0,15,255], which is what digest_of reads back.
  auto digest = [](const Digest& d) {
    std::string out = "[";
    for (std::size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + std::to_string(d[i]);
    return out + "]";
  };
  return fmt::format(R"({{"id":{},"journal_hash":{},"descriptor_hash":{},"english":{}}})", nlohmann::json(s.id).dump(),
                     digest(s.journal_hash), digest(s.descriptor_hash), s.english ? "true" : "false");
}

// Strict reader of the session record: a syntax error, a repeated or missing field or a wrong type
// gives nullopt, and the guard then has no session to act for. Unknown extra keys are tolerated.
std::optional<Session> parse_session(std::string_view bytes) {
  std::set<std::string> seen;
  bool repeated = false;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // The parser would silently keep one value of a repeated key, so repeats are noticed while
    // parsing. Depth 1 means the keys of the outermost object; keys nested deeper are not
    // compared.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  // With exceptions switched off, a syntax error comes back as a discarded value.
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  const nlohmann::json *id, *journal, *descriptor, *english;
  if (j.is_object()) {
    for (const char* key : {"id", "journal_hash", "descriptor_hash", "english"})
      if (!j.contains(key)) return std::nullopt;
    id = &j["id"];
    journal = &j["journal_hash"];
    descriptor = &j["descriptor_hash"];
    // The other accepted form is a plain array of the same four values, in the order in which
    // serialize_session writes them.
    english = &j["english"];
  } else if (j.is_array() && j.size() == 4) {
    id = &j[0];
    journal = &j[1];
    descriptor = &j[2];
    english = &j[3];
  } else {
    return std::nullopt;
  }
  if (!id->is_string() || !english->is_boolean()) return std::nullopt;
  auto jh = digest_of(*journal);
  auto dh = digest_of(*descriptor);
  if (!jh || !dh) return std::nullopt;
  return Session{id->get<std::string>(), std::move(*jh), std::move(*dh), english->get<bool>()};
}

std::optional<Session> read_session(const fs::path& data_dir) {
  auto bytes = read_bytes(data_dir / kSessionFile);
  if (!bytes) return std::nullopt;
  return parse_session(*bytes);
}

// Passes the session through only when it carries the expected id, so that a guard started for one
// session does not take a later session's record for its own.
std::optional<Session> session_with_id(std::optional<Session> session, std::string_view id) {
  if (!session || session->id != id) return std::nullopt;
  return session;
}

// True while the files on disk are still those the guard was started for. The digests compared are
// those of the session held in memory; from the record on disk only the id is used. The journal
// must also parse, since an intact digest says nothing about its content being usable.
bool session_still_matches(const Session& session, const fs::path& data_dir) {
  if (!session_with_id(read_session(data_dir), session.id)) return false;
  auto journal = read_journal(data_dir / "sysproxy-journal.json");
  if (!journal || sha256_bytes(*journal) != session.journal_hash) return false;
  if (!core::sysproxy::read_sysproxy_journal(*journal)) return false;
  auto descriptor = read_bytes(engine::descriptor_path(data_dir / "runtime"));
  return descriptor && sha256_bytes(*descriptor) == session.descriptor_hash;
}

// Only the exact string "en" at /ui/lang counts as English. A missing or broken store, or a value
// of another type, gives false.
bool store_language_is_english(const fs::path& data_dir) {
  auto bytes = read_bytes(data_dir / "store.json");
  if (!bytes) return false;
  const auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded()) return false;
  const auto pointer = nlohmann::json::json_pointer("/ui/lang");
  if (!j.contains(pointer)) return false;
  const auto& lang = j.at(pointer);
  return lang.is_string() && lang.get<std::string>() == "en";
}

// ---- The launch agent ----

std::string error_to_string(const std::error_code& ec) { return core::os_error_text(ec.value()); }

namespace {

// A system error in its own words.
core::Message system_words(const std::error_code& ec) { return core::Message::verbatim(error_to_string(ec)); }

}  // namespace

std::optional<fs::path> guard_plist_path() {
  const char* home = std::getenv("HOME");
  // A relative HOME would place the plist under whatever the current directory is, so it is
  // refused like a missing one.
  if (!home || !*home || home[0] != '/') return std::nullopt;
  return fs::path(home) / fmt::format("Library/LaunchAgents/{}.plist", kGuardLabel);
}

// Works on one input character at a time, so the ampersands of the replacements are not escaped
// again.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The order of ProgramArguments is a contract with run_core_guard: program, switch, data directory
// and session id arrive there as args[0] to args[3]. The plist has neither RunAtLoad nor
// KeepAlive, so loading the agent does not start it, and launchd does not restart it after it
// exits; the kickstart in register_guard_agent does the starting.
std::string guard_plist_text(std::string_view program, std::string_view data_dir, std::string_view session_id,
                             std::string_view log_path) {
  auto string = [](std::string_view text) {
    return "<string>" + xml_escape(core::text::to_well_formed_utf8(text)) + "</string>";
  };
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
      "<plist version=\"1.0\"><dict>"
      "<key>Label</key><string>{}</string>"
      "<key>ProgramArguments</key><array>{}{}{}{}</array>"
      "<key>StandardOutPath</key>{}"
      "<key>StandardErrorPath</key>{}"
      "</dict></plist>",
      kGuardLabel, string(program), string(kGuardSwitch), string(data_dir), string(session_id), string(log_path),
      string(log_path));
}

// Runs launchctl with its output discarded and waits by polling, so that a hanging launchctl
// cannot hold the caller for much longer than the deadline. Success means a successful exit; any
// other end becomes a failure that carries the exit status in words.
[[nodiscard]] Result<> run_launchctl(const std::vector<std::string>& args, platform::Clock& clock) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return fail(system_words(std::error_code(errno, std::generic_category())));
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Launchctl);
  spec.args = args;
  spec.stdout_fd = null_fd;
  spec.stderr_fd = null_fd;
  auto child = with_outside_words(platform::Child::spawn(spec, false));
  ::close(null_fd);
  if (!child) return fail(std::move(child.error()));
  const auto deadline = clock.monotonic() + kLaunchctlDeadline;
  for (;;) {
    // The exit is looked at before the deadline, so a child that ended during the last sleep is
    // still reported by its own status.
    if (child->try_wait()) {
      platform::ProcessOutcome outcome;
      outcome.exit_code = child->exit_code();
      outcome.signal = child->signal();
      outcome.core_dumped = child->core_dumped();
      if (outcome.success()) return {};
      return fail(texts::launchctl_exited(sysproxy::exit_status_text(outcome)));
    }
    if (clock.monotonic() >= deadline) {
      // The whole process group is killed, so children of launchctl go with it.
      child->kill_group();
      return fail(texts::launchctl_timed_out());
    }
    clock.sleep_for(kLaunchctlPoll);
  }
}

// Prepares all that launchd will need (directories, log file, plist) before it replaces the agent.
// Each failure before the bootout leaves an already loaded agent running. Without a given program
// the agent runs this same executable.
[[nodiscard]] Result<> register_guard_agent(const fs::path& data_dir, const std::string& session_id,
                                            std::optional<fs::path> program) {
  if (!program) {
    auto self = platform::current_executable();
    if (!self) return fail(system_words(self.error()));
    program = std::move(*self);
  }
  // A path that is not UTF-8 would reach the agent with replacement characters in it, and the guard
  // could never start: refuse it before anything is written.
  if (!core::text::is_valid_utf8(program->native())) return fail(texts::program_path_not_utf8());
  if (!core::text::is_valid_utf8(data_dir.native())) return fail(texts::data_path_not_utf8());
  auto plist = guard_plist_path();
  if (!plist) return fail(texts::home_missing());
  std::error_code ec;
  fs::create_directories(plist->parent_path(), ec);
  if (ec) return fail(system_words(ec));
  fs::create_directories(data_dir / "logs", ec);
  if (ec) return fail(system_words(ec));
  const fs::path log = data_dir / kGuardLog;
  {
    // launchd will write to this path, so it must be an ordinary file. O_NOFOLLOW refuses a
    // symbolic link at its end, and O_NONBLOCK keeps the open from hanging on a named pipe that
    // has no reader.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return fail(system_words(std::error_code(errno, std::generic_category())));
    struct stat st{};
    int rc = ::fstat(fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(texts::not_a_regular_file(log.string()));
    }
    // The mode given to open counts only when the file is created; this narrows a log left from
    // before to the owner as well.
    if (rc == 0) rc = ::fchmod(fd, 0600);
    // Each registration starts with an empty log. An interrupted call is repeated; another error
    // leaves the loop through rc.
    while (rc == 0 && ::ftruncate(fd, 0) != 0) {
      if (errno != EINTR) rc = -1;
    }
    // Kept before close, which may change errno. The value means something only when rc is not 0.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(system_words(std::error_code(err, std::generic_category())));
  }
  const std::string text = guard_plist_text(program->native(), data_dir.native(), session_id, log.native());
  if (auto r = core::fs::write_file_atomic(*plist, text); !r)
    return fail(core::Message::verbatim(r.error().to_string()));
  // The launchd domain of the logged-in user's session: for uid 501 it is "gui/501", and the
  // service is that plus a slash and the label. The bootout removes an agent loaded earlier under
  // this label, since bootstrap refuses one that is already loaded. Its result is ignored because
  // it also fails when there was none.
  const std::string domain = fmt::format("gui/{}", ::getuid());
  const std::string service = fmt::format("{}/{}", domain, kGuardLabel);
  (void)run_launchctl({"bootout", service});
  if (!core::text::is_valid_utf8(plist->native())) return fail(texts::plist_path_not_utf8());
  // bootstrap only loads the plist; kickstart then starts the process.
  if (auto r = run_launchctl({"bootstrap", domain, plist->native()}); !r) return r;
  return run_launchctl({"kickstart", service});
}

// Unloads the agent, then deletes its plist, which would otherwise be loaded again at the next
// login. Failures are ignored, so it can be called when nothing is registered. When called from
// the guard's own agent, the bootout would end the caller.
void unregister_guard_agent() {
  (void)run_launchctl({"bootout", fmt::format("gui/{}/{}", ::getuid(), kGuardLabel)});
  if (auto plist = guard_plist_path()) {
    std::error_code ec;
    fs::remove(*plist, ec);
    // A registration killed halfway leaves its temporary copy of the plist beside the other agents.
    (void)core::fs::remove_orphaned_temp_files_of(*plist);
  }
}

// ---- The result notice ----

void guard_result_notice(const fs::path& data_dir, bool english, bool restored, const std::string& details,
                         const PostNotification& post) {
  using core::notices::NoticeKind;
  // A restore is a warning rather than an information: the user's engine died, even though the
  // network settings are back.
  auto n =
      core::notices::new_notice(restored ? NoticeKind::Warning : NoticeKind::Error, "kernel.guard", "kernel-guard");
  // The language comes from the caller, not from the process-wide message language; the guard
  // hands in the flag stored in its session record.
  const core::Language lang = english ? core::Language::English : core::Language::Chinese;
  n.title = core::notices::redact_message(texts::guard_title.in(lang));
  n.description =
      core::notices::redact_message(restored ? texts::guard_restored.in(lang) : texts::guard_failed.in(lang));
  // Details are kept only for a failure. The notice is written to the result file before it is
  // posted, and a failed write does not hold back the notification.
  n.details = core::notices::redact_message(restored ? std::string() : details);
  (void)core::fs::write_file_atomic(data_dir / kResultFile, core::notices::notice_to_json(n));
  post(platform::SystemNotification{n.title, n.description, std::nullopt});
}

// ---- The guard process ----

bool port_accepts_connection(std::uint16_t port) {
  return platform::net::connect_loopback_within(port, std::chrono::milliseconds(300)).has_value();
}

// Sorts the engine's state into three answers. Undetermined means that the evidence is missing (no
// usable descriptor, or a process path that cannot be read); it must stay apart from Gone, because
// only Gone counts towards a recovery.
CoreCheck check_core_gone(const fs::path& data_dir, platform::Clock& clock) {
  auto d = engine::read_core_descriptor(data_dir / "runtime");
  if (!d) return CoreCheck::Undetermined;
  const auto pid = static_cast<std::int32_t>(d->pid);
  if (pid <= 0 || d->port == 0 || !d->binary_path || d->binary_path->empty() || !d->binary_path->is_absolute())
    return CoreCheck::Undetermined;
  // Signal 0 only asks whether the process exists. EPERM means that it does, under another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return CoreCheck::Gone;
  // A pid can be reused by another program after the engine dies, so the executable's path has to
  // agree as well. A different path means the engine itself is gone.
  switch (engine::process_path_matches(pid, *d->binary_path)) {
    case engine::PathMatch::Differs: return CoreCheck::Gone;
    case engine::PathMatch::Unknown: return CoreCheck::Undetermined;
    case engine::PathMatch::Same: break;
  }
  auto bytes = read_journal(data_dir / "sysproxy-journal.json");
  if (!bytes) return CoreCheck::Gone;
  auto journal = core::sysproxy::read_sysproxy_journal(*bytes);
  if (!journal) return CoreCheck::Gone;
  // The right process is running, but that is not enough: the proxy port must accept a connection
  // and the engine must answer a version query. An engine that hangs or has lost its port
  // therefore counts as Gone too.
  if (!port_accepts_connection(journal->port)) return CoreCheck::Gone;
  return engine::probe_core_version_with_deadline(*d, clock) ? CoreCheck::Alive : CoreCheck::Gone;
}

// Reads the pid file leniently about surrounding white space and one leading plus sign, and
// strictly about the rest: "+42\n" is 42, while "42x", "-1" and an empty file mean not running. It
// asks only whether a process with that pid exists, not which program it is.
bool app_running(const fs::path& data_dir) {
  auto bytes = read_bytes(data_dir / "app.pid");
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return false;
  std::string_view text = *bytes;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // from_chars takes no plus sign, so it is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  // Values above 2147483647 turn negative here and are refused with 0. To kill, 0 and negative
  // numbers mean process groups or all processes, so the answer would not be about one process.
  const auto pid = static_cast<std::int32_t>(value);
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Reads what the service uses now, in a form that owned_on can judge. Each query that fails ends
// the read with its failure, so that a half-known state is not taken for "proxy off".
[[nodiscard]] Result<ServiceSnapshot> read_current_service_state(const std::string& service) {
  auto snapshot = sysproxy::read_service_snapshot(service);
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto url = sysproxy::run_networksetup({"-getautoproxyurl", service});
  if (!url) return fail(std::move(url.error()));
  auto discovery = sysproxy::run_networksetup({"-getproxyautodiscovery", service});
  if (!discovery) return fail(std::move(discovery.error()));
  bool url_on = false;
  for (std::string_view line : {std::string_view(*url)}) {
    std::size_t pos = 0;
    while (pos < line.size()) {
      auto nl = line.find('\n', pos);
      std::string_view l = line.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.starts_with("Enabled:") && l.ends_with("Yes")) url_on = true;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  const auto at = discovery->find("Auto Proxy Discovery:");
  if (at == std::string::npos) return fail(sysproxy::texts::auto_discovery_unreadable());
  // 21 is the length of "Auto Proxy Discovery:". What is left of that line, trimmed, must be
  // exactly "On" to count as switched on.
  std::string_view rest = std::string_view(*discovery).substr(at + 21);
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && (rest.front() == ' ' || rest.back() == '\r' || rest.back() == ' '))
    rest.front() == ' ' ? rest.remove_prefix(1) : rest.remove_suffix(1);
  const bool discovery_on = rest == "On";
  // No endpoint at all can mean that the proxies are off or that they could not be read. If the
  // service still reports an enabled proxy it is the second case, and that is a failure.
  if (!snapshot->web && !snapshot->secure && !snapshot->socks) {
    auto any = sysproxy::any_proxy_enabled(service);
    if (!any) return fail(std::move(any.error()));
    if (*any) return fail(sysproxy::texts::endpoints_unreadable());
  }
  // With automatic configuration on, the fixed endpoints are not treated as what is in force.
  // Clearing them makes owned_on false, so the guard leaves such a service alone.
  if (url_on || discovery_on) {
    snapshot->web.reset();
    snapshot->secure.reset();
    snapshot->socks.reset();
  }
  return std::move(*snapshot);
}

namespace {

bool owned_on(const ServiceSnapshot& s, std::uint16_t port) {
  auto ours = [port](const std::optional<core::sysproxy::ProxyEndpoint>& e) {
    return e && e->host == kLoopback && e->port == port;
  };
  return ours(s.web) && ours(s.secure) && ours(s.socks);
}

}  // namespace

// Undoes the proxy settings recorded in the journal. With saved snapshots it restores the services
// still pointing at the engine; without them it can only name the services that need attention.
// The journal is deleted last, so a failure on the way leaves it on disk. The result counts the
// services actually restored, which can be 0 on success.
GuardRestore guard_restore_system_proxy(const fs::path& data_dir) {
  GuardRestore result;
  const fs::path path = data_dir / "sysproxy-journal.json";
  std::optional<Journal> journal;
  if (auto bytes = read_journal(path)) {
    if (auto parsed = core::sysproxy::read_sysproxy_journal(*bytes))
      journal = std::move(*parsed);
    else if (!nlohmann::json::parse(*bytes, nullptr, false).is_discarded())
      journal = Journal{};  // JSON of another shape: no port, no snapshot
  }
  if (!journal) {
    // No file means there is nothing to undo, which is success. A file that is there but cannot be
    // read is a failure, since the proxy may still point at the dead engine.
    if (path_exists(path)) result.outcome = fail(sysproxy::unreadable_journal_text());
    return result;
  }
  const std::uint16_t port = journal->port;
  if (!journal->snapshot.empty()) {
    for (const auto& [service, saved] : journal->snapshot) {
      auto cur = read_current_service_state(service);
      if (!cur) {
        result.outcome = fail(std::move(cur.error()));
        return result;
      }
      // Set to something else since the journal was written; restoring would overwrite the newer
      // choice.
      if (!owned_on(*cur, port)) continue;
      ServiceSnapshot copy = saved;
      // A saved local proxy where nothing listens any more is switched off rather than pointed at.
      for (auto member : {&ServiceSnapshot::web, &ServiceSnapshot::secure, &ServiceSnapshot::socks}) {
        auto& e = copy.*member;
        if (e && e->host == kLoopback && !port_accepts_connection(e->port)) e.reset();
      }
      if (auto r = sysproxy::restore_service(service, copy); !r) {
        result.outcome = fail(std::move(r.error()));
        return result;
      }
      ++result.restored;
    }
  } else {
    // Without a snapshot the earlier settings are unknown, so nothing is changed. With a known
    // port only the services pointing at it are named, and those whose state cannot be read are
    // passed over; with port 0 ownership cannot be tested, so all services are named.
    auto services = sysproxy::list_network_services();
    if (!services) {
      result.outcome = fail(std::move(services.error()));
      return result;
    }
    std::vector<std::string> entries;
    if (port != 0) {
      for (const auto& service : *services) {
        auto cur = read_current_service_state(service);
        if (cur && owned_on(*cur, port)) entries.push_back(localized(texts::guard_needs_snapshot(service)));
      }
    } else if (!services->empty()) {
      std::vector<std::string> all;
      for (const auto& service : *services) all.push_back(localized(texts::guard_needs_snapshot(service)));
      entries.push_back(fmt::format("{}", fmt::join(all, "\xEF\xBC\x9B")));
    }
    // Returning here keeps the journal on disk.
    if (!entries.empty()) {
      result.outcome = fail(sysproxy::texts::restore_failed(fmt::format("{}", fmt::join(entries, "; "))));
      return result;
    }
  }
  // Reached only when nothing is left to undo. A journal that is already gone counts as removed.
  if (auto removed = core::fs::remove_file(path); !removed && removed.error().kind != core::IoErrorKind::NotFound)
    result.outcome = fail(sysproxy::texts::journal_cleanup_failed(removed.error().to_string()));
  return result;
}

namespace {

enum class Decision { StandDown, Wait, Recover };

// The running guard of one session. It repeats its checks until it stands down, and makes at most
// one recovery attempt that gets past the locks and the engine check.
struct Guard {
  fs::path data_dir;
  std::string id;
  // Read once at the start and kept: its digests are the fixed reference against which later
  // passes compare the files.
  Session session;
  // Held by reference, so the caller's options must outlive the guard.
  const GuardOptions& options;
  // How many passes in a row found the engine gone.
  unsigned gone = 0;

  int stand_down() {
    // The record is deleted only while it still carries this guard's id; a newer session's record
    // stays.
    if (session_with_id(read_session(data_dir), id)) (void)engine::remove_file_at(data_dir / kSessionFile);
    return 0;
  }

  // Without a poster the notification still leaves a trace in the log.
  void post(const platform::SystemNotification& n) const {
    if (!options.poster) {
      platform::log::info("system notification: {}: {}", n.title, n.body);
      return;
    }
    if (auto r = options.poster->post(n); !r) platform::log::warn("system notification not posted: {}", r.error());
  }

  void failure(const std::string& text) {
    guard_result_notice(data_dir, session.english, false, text, [this](const auto& n) { post(n); });
  }

  // One recovery attempt: Wait when a lock is busy or the engine is back, else the attempt ends the guard.
  Decision recover() {
    const fs::path lock_path = data_dir / kRecoveryLockFile;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      const std::string text = error_to_string(std::error_code(errno, std::generic_category()));
      failure(text);
      platform::log::error("kernel-guard recovery failed: {}", text);
      return Decision::StandDown;
    }
    // Tried without waiting: a busy lock sends the guard back to its loop, where the next pass
    // looks at everything afresh. The lock belongs to the open descriptor and ends when it is
    // closed, as on each way out below.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Decision::Wait;
      failure("lock acquisition failed due to I/O error");
      platform::log::error("kernel-guard recovery failed: lock acquisition failed due to I/O error");
      return Decision::StandDown;
    }
    // The second lock, taken after the recovery lock and released before it. If it is held
    // elsewhere, the guard waits for the next pass in the same way.
    auto instance = acquire_instance_lock(data_dir);
    if (!instance) {
      if (instance.error().kind == core::IoErrorKind::WouldBlock) {
        ::close(fd);
        return Decision::Wait;
      }
      const std::string text = instance.error().to_string();
      failure(text);
      ::close(fd);
      platform::log::error("kernel-guard recovery failed: {}", text);
      return Decision::StandDown;
    }
    auto release = [&] {
      instance->close();
      ::close(fd);
    };
    // The checks of run were made before the locks were held, and the application may have started
    // or the files changed since then, so they are repeated.
    if (!session_still_matches(session, data_dir) || app_running(data_dir)) {
      release();
      return Decision::StandDown;
    }
    // The engine is back or its state is unclear. The count of gone passes is left as it is, so
    // the next pass either resets it or, if the engine is gone again, tries at once.
    if (check_core_gone(data_dir, *options.clock) != CoreCheck::Gone) {
      release();
      return Decision::Wait;
    }
    // The engine check can spend time on a connection and a version query, so the session and the
    // application are looked at once more right before the settings are touched.
    if (!session_still_matches(session, data_dir) || app_running(data_dir)) {
      release();
      return Decision::StandDown;
    }
    GuardRestore r = guard_restore_system_proxy(data_dir);
    if (!r.outcome) {
      const std::string text = localized(r.outcome.error());
      failure(text);
      release();
      platform::log::error("kernel-guard recovery failed: {}", text);
    } else {
      // A restore that found no service to change ends without a notice.
      if (r.restored > 0) guard_result_notice(data_dir, session.english, true, {}, [this](const auto& n) { post(n); });
      release();
    }
    // Success and failure both end the guard; a failed restore is reported, not repeated.
    return Decision::StandDown;
  }

  int run() {
    for (;;) {
      const CoreCheck c = check_core_gone(data_dir, *options.clock);
      const bool v = session_still_matches(session, data_dir);
      const bool a = app_running(data_dir);
      // One bad reading is not enough to act on: Gone, Undetermined, Gone counts 1, 0, 1 and
      // recovers nothing, while Gone, Gone recovers on the second pass.
      gone = c == CoreCheck::Gone ? gone + 1 : 0;
      Decision d = Decision::Wait;
      // A running application or a changed session outranks the engine's state: the proxy is then
      // no longer this guard's business, even with the engine gone.
      if (a || !v)
        d = Decision::StandDown;
      else if (c == CoreCheck::Gone && gone >= 2)
        d = Decision::Recover;
      if (d == Decision::Recover) d = recover();
      if (d == Decision::StandDown) return stand_down();
      options.clock->sleep_for(options.pass_interval);
    }
  }
};

}  // namespace

// Returns 2 for arguments it cannot use and 0 otherwise, including when the record is missing or
// belongs to another session. args[1], the switch, is not examined here.
int run_core_guard(const std::vector<std::string>& args, const GuardOptions& options) {
  if (args.size() < 4) return 2;
  const std::string& dir = args[2];
  const std::string& id = args[3];
  if (dir.empty() || dir[0] != '/' || !core::text::is_valid_utf8(dir) || !core::text::is_valid_utf8(id)) return 2;
  auto session = session_with_id(read_session(dir), id);
  if (!session) return 0;
  Guard guard{dir, id, std::move(*session), options};
  return guard.run();
}

void core_guard_main(int argc, char** argv, const GuardOptions& options) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  const int status = run_core_guard(args, options);
  // _Exit skips exit handlers and static destructors and need not flush open streams, so buffered
  // output is written out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace velmoran::app::lifecycle
