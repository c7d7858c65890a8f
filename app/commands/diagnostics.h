#pragma once
// The diagnosis commands' view of the application.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/command_table.h"
#include "app/diagnostics/diagnose/diagnose.h"
#include "app/network/guard/host.h"
#include "app/platform/clock/clock.h"
#include "app/language/result.h"
#include "core/base/message.h"

namespace velmoran::app::commands {

struct DiagnosticsContext {
  std::filesystem::path data_dir;
  platform::Clock& clock;
  guard::GuardContext* guard = nullptr;        // the fault evidence's view of the state
  diagnose::DiagnoseHost* diagnose = nullptr;  // the diagnosis' view of the state
};

// Network guard and diagnosis. `run_diagnosis` runs the seven checks, `diagnose_dns` the DNS
// diagnosis, `open_diagnosis_guide` opens a page of the troubleshooting guide's allow-list,
// `sysproxy_fault_evidence` answers the fault records of sysproxy-fault.json; `diag_log` appends the web UI's lines to
// webview.log in the data directory of the context (parameter name `state`).
ipc::CommandFamily diagnostics_commands(const ipc::Slot<DiagnosticsContext>& state);

// Appends "<Unix seconds at `now`> <line>\n" to webview.log in `data_dir`: never through a symbolic
// link, only to a regular file, which is kept at mode 0600. A line that cannot be written is lost.
// The page's text is untrusted: its secrets are masked, it is cut to 4 KiB and its line breaks and
// other control characters are escaped, so that one call is always one line of the file.
void append_webview_log(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now,
                        std::string_view line);

// The web UI's text as one line of webview.log: its secrets masked as the native log masks them,
// then at most 4,096 bytes of it (never a broken character), CR as "\\r", LF as "\\n", a backslash
// doubled and every other control character as "\\xNN".
std::string webview_log_text(std::string_view text);

// The troubleshooting site's origin, and the check of a guide address: its serialization, or none
// when it is not a guide page of the allow-list.
inline constexpr const char* kGuideOrigin = "https://guide.velmoran.app";
std::optional<std::string> checked_guide_url(std::string_view text);
// Runs the system's opener (tool path Open) with the address and waits up to 2 s for it to exit; a
// failed exit names what could not be opened (`what`) and why. An opener still running then keeps
// what it opened in the foreground: it is left running, reaped when it ends, and the answer is
// success.
[[nodiscard]] Result<void> open_url_in_background(const std::string& address, const core::Message& what);

}  // namespace velmoran::app::commands
