#pragma once
// One override applied to one configuration text: a YAML merge in this process, or a script run
// by a worker process that the caller supplies.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/json/writer.h"
#include "core/model/override_def.h"

namespace velmoran::core::render {

using MonotonicClock = std::chrono::steady_clock;
using Deadline = MonotonicClock::time_point;
// The monotonic clock's "now"; tests give one that they move themselves.
using NowFn = std::function<Deadline()>;

// Limits of a script run, shared with the worker and with whoever runs it.
inline constexpr std::size_t kMaxScriptBytes = 262'144;
inline constexpr std::size_t kMaxConfigBytes = 8'388'608;
inline constexpr std::size_t kMaxWorkerOutputBytes = 6 * kMaxConfigBytes + 4'096;  // 50,335,744
inline constexpr int kWorkerBudgetExitStatus = 86;
inline constexpr std::chrono::milliseconds kWorkerPollInterval{10};
// What a render or a validation gives all of its overrides together.
inline constexpr std::chrono::seconds kOverrideBudget{5};
// The marker and blank that begin the worker's one result line.
inline constexpr std::string_view kScriptResultMarker = "VELMORAN_SCRIPT_RESULT ";

struct ScriptError {
  enum class Kind { JsRuntime, NotAnObject, JsonConversion, Timeout, BudgetExceeded, WorkerFailed };
  Kind kind = Kind::WorkerFailed;
  Message message;  // JsRuntime and JsonConversion only: a fixed text
  // JsRuntime only: the script's exception in its own words and the line of the script it names
  // (0: none), as the worker reported them; empty when it reported none.
  std::string exception = {};
  std::uint32_t line = 0;
  bool operator==(const ScriptError&) const = default;
};

// What the user sees for a script failure. A JsRuntime failure with the script's exception shows
// the fixed text, then, on a line of its own, the exception's words after the line they name.
Message script_error_message(const ScriptError& e);

// The worker's standard output to the new configuration text: exactly one line starting with the
// marker, holding {"ok":true,"result":<text>} or {"ok":false,"kind":<kind>} (a "runtime" failure
// may carry the exception's "message" and "line" too).
[[nodiscard]] std::expected<std::string, ScriptError> parse_script_worker_result(std::string_view output);

// The worker's request {"script":...,"config":...} as compact JSON without a line feed, handed
// to `sink` in pieces of about 8 KiB.
void write_script_worker_request(std::string_view script, std::string_view config, const json::TextSink& sink);
// The length of that request in bytes.
std::size_t script_worker_request_size(std::string_view script, std::string_view config);

// Runs one script in a fresh worker process (the application's own executable in its worker
// mode, the request on its standard input, its output collected in an anonymous file). Answers
// the worker's whole standard output once it exited with status 0, else the outcome: Timeout when
// `kill_at` came first, BudgetExceeded for output past kMaxWorkerOutputBytes or the exit status
// kWorkerBudgetExitStatus, WorkerFailed for any other failure. The worker is gone on return.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  [[nodiscard]] virtual std::expected<std::string, ScriptError> run(std::string_view script, std::string_view config,
                                                                    Deadline kill_at) const = 0;
};

// What a render and an override run take from outside: the worker for scripts and the monotonic
// clock.
struct RenderEnv {
  const ScriptRunner& scripts;
  NowFn now = MonotonicClock::now;
};

// Applies one override to the configuration text before the deadline. Answers the new text or
// the failure's message. A deadline already reached answers the timeout message for either kind
// without reading anything.
[[nodiscard]] Result<std::string> apply_override(OverrideKind kind, std::string_view content, std::string_view config,
                                                 Deadline deadline, const RenderEnv& env);

class Working;
// The same on the render's working configuration: a merge changes its tree, a script replaces
// its text.
[[nodiscard]] Result<> apply_override(OverrideKind kind, std::string_view content, Working& config, Deadline deadline,
                                      const RenderEnv& env);

}  // namespace velmoran::core::render
