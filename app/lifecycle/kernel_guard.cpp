/*
 * Runs launchctl and folds each kind of failure into one error string, builds the path of the
 * guard agent's property list, and ends the process in guard mode. The three functions share no
 * state.
 */
#include "app/lifecycle/kernel_guard.h"

#include <chrono>
#include <cstdlib>

#include <fmt/core.h>

#include "core/text/utf8.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::lifecycle {

namespace fs = std::filesystem;

std::expected<void, std::string> run_launchctl(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Launchctl);
  spec.args = args;
  auto r = platform::run_process(spec, std::chrono::seconds(10));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return std::unexpected("launchctl timed out");
  // A deadline that ran out was returned above, so this covers a signal or a bad status. With
  // args[0] "bootout", status 3 and stderr "No such process\n" the text is "launchctl bootout
  // failed (status 3): No such process".
  if (!r->success()) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return std::unexpected(
        fmt::format("launchctl {} failed ({}): {}", args.empty() ? "" : args[0],
                    r->signal ? fmt::format("signal {}", r->signal) : fmt::format("status {}", r->exit_code), err));
  }
  return {};
}

std::optional<fs::path> guard_plist_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return std::nullopt;
  return fs::path(home) / "Library/LaunchAgents" / fmt::format("{}.plist", kGuardLabel);
}

void kernel_guard_main(int argc, char** argv) {
  // The argc test comes first, so argv[2] is read only when it exists; an empty one fails the '/'
  // test.
  if (argc < 3 || argv[2][0] != '/' || !core::text::is_valid_utf8(argv[2])) std::_Exit(2);
  // The guard loop belongs to the exit flow; without it there is nothing to guard.
  std::_Exit(0);
}

}  // namespace velmoran::app::lifecycle
