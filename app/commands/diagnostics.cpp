#include "app/commands/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/rows.h"
#include "core/fs/file_ops.h"

namespace velmoran::app::commands {

using namespace rows;

void append_webview_log(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now,
                        std::string_view line) {
  auto fd = core::fs::open_private_file(data_dir / "webview.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (!fd) return;
  const auto since_epoch = now.time_since_epoch();
  const long long seconds =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // One write, so that lines of concurrent calls do not interleave.
  (void)core::fs::write_all_fd(*fd, fmt::format("{} {}\n", seconds, line));
  ::close(*fd);
}

// Network guard and diagnosis.
ipc::CommandFamily diagnostics_commands(const ipc::Slot<DiagnosticsContext>& state) {
  ipc::CommandFamily family{{
                                {"run_diagnosis", As, {{"runId", S}}},
                                {"open_diagnosis_guide", As, {{"url", S}}},
                                {"diagnose_dns", As, {{"domain", S}, {"recordType", S}}},
                                {"sysproxy_fault_evidence", As, {}},
                                {"diag_log", As, {{"line", S}}},
                            },
                            {}};
  family.handlers["diag_log"] = [&state](ipc::CommandContext& call) -> ipc::CommandResult {
    auto ctx = state.require("state", call.command);
    if (!ctx) return ipc::reply_error(ctx.error());
    append_webview_log((*ctx)->data_dir, (*ctx)->clock.wall(), call.args.string("line").value_or(""));
    return ipc::reply_null();
  };
  return family;
}

}  // namespace velmoran::app::commands
