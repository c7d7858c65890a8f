#pragma once
// Administrator scripts: the one authorization dialog through which the supervisor runs a shell
// script with administrator rights (an AppleScript "do shell script … with administrator
// privileges" handed to osascript), the thread-local switch that decides whether a dialog may be
// shown at all, and the privileged stop with its fixed shell function library.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/status.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::engine {

// True only on a thread that serves the user's own action or the start-up (platform's
// `serves_user_action`): off on every other thread from its start, and switched off for their whole
// life by the threads that watch the engine, so a password dialog never appears unasked.
bool admin_prompt_allowed();
// Sets the calling thread's switch; answers the previous value.
bool set_admin_prompt_allowed(bool allowed);

// Switches the calling thread's admin_prompt_allowed off and puts the previous value back at the
// end of the scope.
class AdminPromptOff {
 public:
  AdminPromptOff();
  ~AdminPromptOff();
  AdminPromptOff(const AdminPromptOff&) = delete;
  AdminPromptOff& operator=(const AdminPromptOff&) = delete;

 private:
  bool previous_;
};

// How long an administrator script may run, the dialog included; then osascript and the script
// are killed.
inline constexpr std::chrono::minutes kAdminScriptDeadline{5};

// do shell script "<script>" with administrator privileges, the script escaped for an AppleScript
// string literal (backslash, double quote, carriage return, line feed).
std::string admin_applescript(std::string_view script);

// Runs the script with administrator rights; its standard output trimmed, or none when the thread
// may not prompt, osascript cannot run, the user cancels, the script fails or the deadline passes.
std::optional<std::string> run_admin_script(std::string_view script, platform::Clock& clock);

// The shell functions process_path, process_start, same_process and stop_core that every privileged
// stop shares (ps taken from the tool-path table).
std::string privileged_stop_library();

// Stops the pid with administrator rights, but only while its executable is still `expected` (in
// canonical form) and its start time still `start_time`: Terminated or Killed, none on failure.
std::optional<StopOutcome> privileged_stop_script(pid_t pid, const std::filesystem::path& expected,
                                                  const std::string& start_time, platform::Clock& clock);

}  // namespace velmoran::app::engine
