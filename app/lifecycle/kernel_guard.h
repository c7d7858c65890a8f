#pragma once
// The core guard as far as the application shell needs it today: its launch agent (removed at every
// start) and the guard process mode. A stand-in for the guard loop: with nothing to guard yet the
// mode checks its argument and ends; the exit flow subsystem replaces the loop.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::app::lifecycle {

inline constexpr const char* kGuardLabel = "com.norvale.velmoran.kernel-guard";

// Runs launchctl (from the tool table) with the arguments under a 10 s deadline.
std::expected<void, std::string> run_launchctl(const std::vector<std::string>& args);
// The guard agent's property list in the user's launch-agents folder; none without an absolute HOME.
std::optional<std::filesystem::path> guard_plist_path();
// The --kernel-guard mode: status 2 when argv[2] is missing, not UTF-8 or not absolute, else 0.
[[noreturn]] void kernel_guard_main(int argc, char** argv);

}  // namespace velmoran::app::lifecycle
