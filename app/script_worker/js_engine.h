#pragma once
// The embedded JavaScript engine of the script worker, behind a small interface: one context with
// the language's standard built-in objects only (no console, timers, modules, files or network),
// under the worker's run-time, stack and heap limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmoran::app::script_worker {

// How long a script may run before it is stopped as over its budget: a loop that does not end is
// stopped here, well before the parent's deadline.
inline constexpr std::chrono::milliseconds kRunBudget{1000};
// Native stack that scripts may use; a recursion that does not end meets it as the engine's own
// "too much recursion", which is a limit of the run, not an error of the script.
inline constexpr std::size_t kStackQuotaBytes = 1024 * 1024;

enum class JsFailure {
  Budget,   // a limit of the run: its time, the stack (recursion), engine memory
  Runtime,  // the source did not compile, or threw
  NoJson,   // the completion value has no JSON text (undefined, a function, a symbol)
  Engine,   // the engine could not be started
};

// Evaluates one script source (UTF-8) in a fresh context and answers the JSON text of its completion
// value, as the language's JSON.stringify writes it, in UTF-8: at most `max_units` engine characters
// and `max_bytes` bytes (longer: Budget). The run budget covers the evaluation; the writing of the
// JSON text (which runs toJSON methods) is left to the stack quota and the parent's deadline. One evaluation per
// process: the context lives until the process ends.
std::expected<std::string, JsFailure> evaluate_to_json(std::string_view source, std::size_t max_units,
                                                       std::size_t max_bytes);

}  // namespace velmoran::app::script_worker
