/*
 * Runs shell scripts with administrator rights through osascript, and builds on that the stop of
 * one exact process. Text passes two layers of quoting: shell_quote protects values inside the
 * shell script, then admin_applescript escapes the whole script for the AppleScript literal. The
 * thread's prompt switch is checked before anything is started. The privileged stop joins a fixed
 * shell library with one stop_core call and reads the word that call prints.
 */
#include "app/engine/admin.h"

#include <fmt/format.h>

#include <utility>

#include "app/platform/process/process.h"
#include "app/platform/tasks/user_action.h"
#include "app/platform/tools/tool_paths.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

namespace {

std::string tool(platform::Tool t) { return core::sysproxy::shell_quote(platform::tool_paths().path(t).string()); }

}  // namespace

bool admin_prompt_allowed() { return platform::serves_user_action(); }

bool set_admin_prompt_allowed(bool allowed) { return platform::set_serves_user_action(allowed); }

AdminPromptOff::AdminPromptOff() : previous_(platform::set_serves_user_action(false)) {}
// Scopes nest: an inner one recorded false and puts false back, so the outer one stays in force.
AdminPromptOff::~AdminPromptOff() { (void)platform::set_serves_user_action(previous_); }

std::string admin_applescript(std::string_view script) {
  std::string escaped;
  escaped.reserve(script.size() + 16);
  // A single pass keeps added backslashes from being escaped again: a quote becomes backslash and
  // quote, never more.
  for (char c : script) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\r': escaped += "\\r"; break;
      case '\n': escaped += "\\n"; break;
      default: escaped.push_back(c);
    }
  }
  return fmt::format("do shell script \"{}\" with administrator privileges", escaped);
}

std::optional<std::string> run_admin_script(std::string_view script, platform::Clock& clock) {
  if (!admin_prompt_allowed()) return std::nullopt;
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Osascript);
  spec.args = {"-e", admin_applescript(script)};
  auto r = platform::run_process(spec, kAdminScriptDeadline, clock);
  if (!r || !r->success()) return std::nullopt;
  return std::string(core::text::trim(core::text::to_well_formed_utf8(r->out)));
}

std::string privileged_stop_library() {
  const std::string ps = tool(platform::Tool::Ps);
  // stop_core takes pid, path and start time, and refuses an empty start time. Identity is
  // compared again before each signal and each 0.25 s wait, so a reused pid counts as gone. The 20
  // rounds after TERM give about 5 s, the 8 after KILL about 2 s. Doubled braces are fmt's escape
  // for single ones.
  return fmt::format(
      "process_path() {{ {ps} -p \"$1\" -o comm=; }}\n"
      "process_start() {{ LC_ALL=C {ps} -p \"$1\" -o lstart=; }}\n"
      "same_process() {{ [ \"$(process_path \"$1\")\" = \"$2\" ] && [ \"$(process_start \"$1\")\" = \"$3\" ]; }}\n"
      "stop_core() {{\n"
      "  [ -n \"$3\" ] && same_process \"$1\" \"$2\" \"$3\" || return 1\n"
      "  /bin/kill -TERM \"$1\" || return 1\n"
      "  i=0\n"
      "  while [ \"$i\" -lt 20 ]; do\n"
      "    same_process \"$1\" \"$2\" \"$3\" || {{ /bin/echo TERM; return 0; }}\n"
      "    /bin/sleep 0.25\n"
      "    i=$((i + 1))\n"
      "  done\n"
      "  same_process \"$1\" \"$2\" \"$3\" || {{ /bin/echo TERM; return 0; }}\n"
      "  /bin/kill -KILL \"$1\" || return 1\n"
      "  i=0\n"
      "  while [ \"$i\" -lt 8 ]; do\n"
      "    same_process \"$1\" \"$2\" \"$3\" || {{ /bin/echo KILL; return 0; }}\n"
      "    /bin/sleep 0.25\n"
      "    i=$((i + 1))\n"
      "  done\n"
      "  return 1\n"
      "}}",
      fmt::arg("ps", ps));
}

std::optional<StopOutcome> privileged_stop_script(pid_t pid, const std::filesystem::path& expected,
                                                  const std::string& start_time, platform::Clock& clock) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(expected, ec);
  // A path that no longer resolves or is not valid UTF-8 ends the stop before any dialog appears.
  if (ec || !core::text::is_valid_utf8(canonical.string())) return std::nullopt;
  const std::string script =
      fmt::format("{}\nstop_core {} {} {}", privileged_stop_library(), pid,
                  core::sysproxy::shell_quote(canonical.string()), core::sysproxy::shell_quote(start_time));
  auto out = run_admin_script(script, clock);
  if (!out) return std::nullopt;
  if (*out == "TERM") return StopOutcome::Terminated;
  if (*out == "KILL") return StopOutcome::Killed;
  return std::nullopt;
}

}  // namespace velmoran::app::engine
