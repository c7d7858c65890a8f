#pragma once
// The executable's entry: one program, four process modes chosen by the first argument.
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/network/sysproxy/restore.h"

namespace velmoran::app {

enum class ProcessMode { ScriptWorker, CoreGuard, StatusMenuHelper, Application };

// Exact, byte-for-byte match of argv[1]; anything else (or nothing) is the application.
ProcessMode choose_mode(int argc, const char* const* argv);

inline constexpr const char* kAutomationFlag = "--velmoran-automation";
// The browserName that a WebDriver client asks for.
inline constexpr const char* kAutomationName = "velmoran";
inline constexpr const char* kHeadlessTraceVariable = "VELMORAN_HEADLESS_TRACE";
// With the headless shell: the button label that answers every dialog with two buttons (unset:
// every such dialog is closed without an answer).
inline constexpr const char* kHeadlessAskVariable = "VELMORAN_HEADLESS_ASK";

// The test switch that shortens the core guard's pass interval (milliseconds). Release builds ignore it.
inline constexpr const char* kGuardPassVariable = "VELMORAN_GUARD_PASS_MS";

// Whether the command line asks for automation. Release builds refuse it (one line on standard error).
bool automation_requested(int argc, char** argv);
// The test switch that replaces the window with the headless shell, which appends every action it is
// asked for to the file the variable names. Release builds ignore it (one line on standard error).
std::optional<std::filesystem::path> headless_trace_requested();

struct SelfHealHooks {
  std::function<Result<>(sysproxy::SysproxyController&)> restore = sysproxy::restore_system_proxy_locked;
  std::function<void(const std::string&)> log;  // one line each; standard error when empty
};

// Restores the system proxy that a crashed run left pointing at a port nobody listens on; the data
// directory is none when it cannot be resolved.
void self_heal_stale_system_proxy(const std::optional<std::filesystem::path>& data_dir,
                                  const SelfHealHooks& hooks = {});

// The whole program; answers the exit status (modes that own the process never return).
int run(int argc, char** argv);

}  // namespace velmoran::app
