#pragma once
// What every stand-in shares: its state directory (VELMORAN_STANDIN_STATE_DIR, else
// $HOME/.velmoran-standins), the log of its calls, and the control file through which a test makes it
// fail or hang.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::standins {

std::filesystem::path state_dir();

// Appends the call's arguments as one JSON array line to <tool>.calls.
void record_call(const std::string& tool, const std::vector<std::string>& args);

// <tool>.control.json: {"hang_seconds": n} sleeps first; {"fail_status": n, "fail_stderr": "..."}
// answers that failure; "only": "<subcommand>" limits either to calls whose first argument matches.
// Answers the exit status to end with when the control asks for a failure.
std::optional<int> apply_control(const std::string& tool, const std::vector<std::string>& args);

// Reads and writes <tool>.state.json under an exclusive lock.
std::string read_state(const std::string& tool);
void write_state(const std::string& tool, const std::string& json_text);

}  // namespace velmoran::standins
