/*
 * Answers the diagnosis and network guard commands, keeps the web UI's log lines and opens pages
 * in the system's browser. Handlers that need application state look it up in the slot on each
 * call, so the family can be built before the context exists. Log text passes through masking,
 * cutting and escaping before it reaches the file. A guide address has to pass the allow-list
 * before an opener is started, and what the opener gets is the parsed address written out again,
 * not the caller's text.
 */
#include "app/commands/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/opener.h"
#include "app/commands/rows.h"
#include "app/commands/texts.h"
#include "app/diagnostics/diagnose/dns.h"
#include "app/network/guard/fault_evidence.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/file_ops.h"
#include "core/url/url.h"

namespace velmoran::app::commands {

using ipc::reply_done;

using namespace rows;

namespace {

// Counts masked bytes before escaping, so a line in the file can be longer: a control character
// takes four bytes as \x1b.
constexpr std::size_t kWebviewLineCap = 4096;
constexpr auto kOpenDeadline = std::chrono::seconds(2);
constexpr auto kOpenPoll = std::chrono::milliseconds(20);

// The length of `text` cut to at most `cap` bytes, never inside a character.
std::size_t cut_at_character(std::string_view text, std::size_t cap) {
  // With 4095 letters and a three-byte character, a cap of 4096 lands on the character's second
  // byte. The loop steps back over continuation bytes (10xxxxxx) to the lead byte and gives 4095.
  std::size_t end = std::min(text.size(), cap);
  if (end < text.size())
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

}  // namespace

std::string webview_log_text(std::string_view raw) {
  // Secrets are masked as in the native log, before the cut to the kept length (a cut could leave
  // what is left of a secret unrecognised); only a head twice that length is looked at.
  const std::string masked = platform::log::redacted(raw.substr(0, cut_at_character(raw, 2 * kWebviewLineCap)));
  const std::string_view text = masked;
  const std::size_t end = cut_at_character(text, kWebviewLineCap);
  std::string out;
  out.reserve(end);
  // The bytes are read as unsigned, otherwise those of a multi-byte character could be negative
  // and count as control characters. Backslashes are doubled so that a typed \n differs from an
  // escaped line break.
  for (unsigned char c : text.substr(0, end)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void append_webview_log(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now,
                        std::string_view line) {
  auto fd = core::fs::open_private_file(data_dir / "webview.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (!fd) return;
  const auto since_epoch = now.time_since_epoch();
  // A clock set before 1970 is written as 0 instead of a negative number.
  const long long seconds =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // One write, so that lines of concurrent calls do not interleave.
  (void)core::fs::write_all_fd(*fd, fmt::format("{} {}\n", seconds, webview_log_text(line)));
  ::close(*fd);
}

std::optional<std::string> checked_guide_url(std::string_view text) {
  auto url = core::url::Url::parse(text);
  if (!url) return std::nullopt;
  // The origin is compared after parsing, so an upper-case host or an explicit port 443 passes,
  // while another scheme, port or host suffix does not.
  if (url->origin().serialize() != kGuideOrigin) return std::nullopt;
  if (url->has_credentials()) return std::nullopt;
  const std::string path = url->pathname();
  if (path != "/guide" && path != "/zh/guide") return std::nullopt;
  // An empty query counts too: a bare question mark before the fragment is refused.
  if (url->query()) return std::nullopt;
  static constexpr std::string_view kAnchors[] = {"ports",       "engines",      "windows",
                                                  "quick-start", "proxy-vs-tun", "troubleshooting"};
  // The fragment is required and matched by case: ports passes, Ports and an empty fragment do
  // not.
  if (!url->fragment() || std::find(std::begin(kAnchors), std::end(kAnchors), *url->fragment()) == std::end(kAnchors))
    return std::nullopt;
  return url->href();
}

[[nodiscard]] Result<void> open_url_in_background(const std::string& address, const core::Message& what) {
  auto opener = start_opener(address);
  // A failed start returns its own error; `what` is used for an opener that ran and failed.
  if (!opener) return fail(std::move(opener.error()));
  // The opener's own exit is what answers; what it started may run on, and keeps its output to
  // itself. An opener still running at the deadline stays in the foreground with what it opened
  // (the browser as its child): the page is open, and the opener is reaped whenever it ends.
  platform::Clock& clock = platform::system_clock();
  // The monotonic clock keeps a change of the system time from stretching or shortening the wait.
  const auto until = clock.monotonic() + kOpenDeadline;
  // Exit is checked before the deadline, so an opener that has ended by the last poll is still
  // judged by its exit status.
  while (!opener->try_wait()) {
    if (clock.monotonic() >= until) {
      reap_opener_in_background(std::move(*opener));
      return {};
    }
    clock.sleep_for(kOpenPoll);
  }
  platform::ProcessOutcome outcome;
  outcome.exit_code = opener->exit_code();
  outcome.signal = opener->signal();
  outcome.core_dumped = opener->core_dumped();
  if (!outcome.success()) return fail(texts::opener_failed(what, sysproxy::exit_status_text(outcome)));
  return {};
}

// Network guard and diagnosis.
ipc::CommandFamily diagnostics_commands(const ipc::Slot<DiagnosticsContext>& state) {
  ipc::CommandFamily family{{
                                {"run_diagnosis", Bl, {{"runId", S}}},
                                {"open_diagnosis_guide", Bl, {{"url", S}}},
                                {"diagnose_dns", Bl, {{"domain", S}, {"recordType", S}}},
                                {"sysproxy_fault_evidence", Bl, {}},
                                {"diag_log", As, {{"line", S}}},
                            },
                            {}};
  // The slot is captured by reference and has to outlive the family. Until it is set, the call
  // gets an error and no line is written.
  family.handlers["diag_log"] = [&state](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    append_webview_log((*ctx)->data_dir, (*ctx)->clock.wall(), call.args.string("line").value_or(""));
    return ipc::reply_null();
  };
  family.handlers["sysproxy_fault_evidence"] = [&state](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    // The guard can be null although the context is set, in which case this command fails while
    // diag_log goes on working.
    if (!(*ctx)->guard) return ipc::reply_error(texts::state_not_available());
    auto answer = guard::fault_evidence_answer(*(*ctx)->guard);
    if (!answer) return ipc::reply_error(answer.error());
    return ipc::reply_json(answer->dump());
  };
  family.handlers["run_diagnosis"] = [&state](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    if (!(*ctx)->diagnose) return ipc::reply_error(texts::state_not_available());
    // The run has no error branch: once the host is there, the reply is a report.
    auto report = diagnose::run_diagnose_checks(*(*ctx)->diagnose, call.args.string("runId").value_or(""));
    return ipc::reply_json(diagnose::json_write_diagnosis_report(report));
  };
  family.handlers["diagnose_dns"] = [&state](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    if (!(*ctx)->diagnose) return ipc::reply_error(texts::state_not_available());
    auto probe = diagnose::diagnose_dns(*(*ctx)->diagnose, call.args.string("domain").value_or(""),
                                        call.args.string("recordType").value_or(""));
    if (!probe) return ipc::reply_error(probe.error());
    return ipc::reply_json(*probe);
  };
  // Needs no context, so it works before the slot is set.
  family.handlers["open_diagnosis_guide"] = [](ipc::CommandContext& call) -> ipc::CommandResult {
    auto address = checked_guide_url(call.args.string("url").value_or(""));
    if (!address) return ipc::reply_error(texts::invalid_guide_url());
    return reply_done(open_url_in_background(*address, texts::guide_not_opened()));
  };
  return family;
}

}  // namespace velmoran::app::commands
