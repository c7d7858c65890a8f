/*
 * Hands the text to an external clipboard program or to the shell, and turns each way of failing
 * into a message for the caller.
 */
#include "app/tray/clipboard.h"

#include <chrono>

#include <fmt/format.h>

#include "app/language/message_language.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "app/tray/texts.h"

namespace velmoran::app::tray {

namespace {

constexpr auto kClipboardDeadline = std::chrono::seconds(2);

// The timeout is tested first, so it wins over a signal; the exit code counts only when neither
// applies.
std::string describe_exit(const platform::ProcessOutcome& o) {
  if (o.timed_out) return "timed out";
  if (o.signal) return fmt::format("signal: {}", o.signal);
  return fmt::format("exit status: {}", o.exit_code);
}

}  // namespace

std::optional<std::string> copy_to_clipboard(platform::Shell& shell, platform::Clock& clock, const std::string& text) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Pbcopy);
  if (spec.program.empty()) {
    if (auto set = shell.set_clipboard_text(text); !set) return set.error();
    return std::nullopt;
  }
  spec.stdin_data = text;
  auto outcome = platform::run_process(spec, kClipboardDeadline, clock);
  // A run_process error is returned as it is; a program that ran but failed, say with code 3,
  // gives localized text ending in "exit status: 3".
  if (!outcome) return outcome.error();
  if (!outcome->success()) return localized(texts::clipboard_failed(describe_exit(*outcome)));
  return std::nullopt;
}

}  // namespace velmoran::app::tray
