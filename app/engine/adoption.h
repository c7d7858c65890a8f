#pragma once
// Start-up around an engine left running by a light quit: the choice of the engine executable, the
// adoption of the recorded engine when it is still alive, still the recorded executable and still
// answers its controller with the recorded secret (else its verified stop), the watches that follow
// an adopted engine, and the version probe the core guard uses.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/engine/descriptor.h"
#include "app/engine/manager.h"
#include "app/language/result.h"
#include "core/store/store_file.h"

namespace velmoran::app::engine {

class EngineHost;

// The configured engine's executable where a start finds it (`engine_executable_lookup`).
std::optional<fs::path> engine_executable_for(std::string_view engine_kind, const fs::path& data_dir);
// The chosen path, else mihomo where a start finds it, else sing-box where a start finds it.
std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& chosen, const fs::path& data_dir);
// The stored engine's name ("mihomo" or "singbox").
std::string stored_engine_text(const core::Store& store);

// True when the engine of the descriptor was adopted. `host` reaches the application once it
// exists (the start-up watch reads the TUN setting through it and starts the delayed rebuild).
bool adopt_running_core(const std::shared_ptr<CoreManager>& manager, EngineHost* host);
// Thread bodies: every 3 s, until the adopted engine is gone (then Crashed and, for the start-up
// watch with TUN off, the delayed rebuild) or the manager stopped or replaced it.
void adopted_core_watch_startup(std::shared_ptr<CoreManager> manager, pid_t pid, fs::path expected, EngineHost* host,
                                std::stop_token stop);
void adopted_core_watch(std::shared_ptr<CoreManager> manager, pid_t pid, fs::path expected, std::stop_token stop);
// Cuts runtime/core-stdio.log to its tail when no descriptor exists.
void trim_core_stdio_log_at_start(const CoreManager& manager);
// What a running engine's GET /configs says of its routing mode (one of the three, lower case) and
// of TUN (none: not said), or the error.
struct ReportedRunState {
  std::optional<std::string> mode;
  std::optional<bool> tun;
  std::optional<std::uint16_t> mixed_port;  // none when it says 0 (sing-box always does)
};
[[nodiscard]] Result<ReportedRunState> read_core_run_state(std::uint16_t port, const std::string& secret,
                                                           platform::Clock& clock);
// GET /configs: tun.enable of the running engine (none: not said), or the error.
[[nodiscard]] Result<std::optional<bool>> read_core_tun_enabled(std::uint16_t port, const std::string& secret,
                                                                platform::Clock& clock);
// The engine process a descriptor names, for the check before its secret is sent. With a start
// time: the pid, its executable and that start time. A descriptor of an earlier version has no
// start time: it is verified by its executable only (the pid runs `binary_path` now) and the start
// time seen now is pinned for every later check. Without an executable: none (never verified).
std::optional<platform::ProcessIdentity> descriptor_identity(const CoreDescriptor& d);
// The controller of the descriptor's engine answered 200 to its secret within 1 s, the engine
// still being the process the descriptor names and holding the port.
bool probe_core_version_with_deadline(const CoreDescriptor& d, platform::Clock& clock);

// The handoff check before the application ends with the engine left running (light quit, update
// restart): a Running engine gets its descriptor written and the handoff mark set, and its pid is
// the answer; no engine process at all answers none; an engine that cannot be handed over safely
// answers why.
[[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff(CoreManager& manager);
// The same check without writing or marking anything: why the engine could not be handed over now.
std::optional<core::Message> core_handoff_refusal(CoreManager& manager);

// The engine stop of a full exit, under the manager's operation lock: true when the exit of the
// engine was verified. When it was not and the manager holds an adopted engine that still runs its
// recorded executable and answers its controller within 2 s, that engine is taken back (Running,
// endpoint restored, watched again); the exit is blocked either way.
bool stop_core_for_exit(const std::shared_ptr<CoreManager>& manager);

// The message of an adopted engine's death (it exists in Chinese only).
inline constexpr std::string_view kAdoptedCoreGone = "收养的内核进程已退出（可能是被外部终止或异常崩溃）";

}  // namespace velmoran::app::engine
