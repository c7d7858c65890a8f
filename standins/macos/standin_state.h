#pragma once
// What every macOS stand-in shares: its state directory (VELMORAN_STANDIN_STATE_DIR, else
// $HOME/.velmoran-standins), the log of its calls, the control file through which a test makes it
// fail or hang, and whether it runs as the simulated administrator.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::standins {

std::filesystem::path state_dir();

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Appends the call's arguments as one JSON array line to <tool>.calls.
void record_call(const std::string& tool, const std::vector<std::string>& args);

// <tool>.control.json as an object (an empty object when there is none or it does not parse).
nlohmann::json read_control(const std::string& tool);

// Whether the control file's limits let its switches act on this call: "only" names the first
// argument, "only_word" a word that must be among the arguments, "only_containing" a text that one
// of them must contain.
bool control_applies(const nlohmann::json& control, const std::vector<std::string>& args);

// Applies the common switches of <tool>.control.json when they act on this call:
// {"hang_seconds": n} sleeps first; {"fail_status": n, "fail_stdout": "...", "fail_stderr": "..."}
// prints those texts and answers the status to end with.
std::optional<int> apply_control(const std::string& tool, const std::vector<std::string>& args);

// Reads and writes <tool>.state.json (replaced whole, through a temporary file).
std::string read_state(const std::string& tool);
void write_state(const std::string& tool, const std::string& json_text);

// The stand-ins answer as the logged-in user unless started by the osascript stand-in's
// administrator script, which sets VELMORAN_STANDIN_ADMIN=1 (as a root run would).
constexpr const char* kAdminVariable = "VELMORAN_STANDIN_ADMIN";
bool simulated_admin();

}  // namespace velmoran::standins
