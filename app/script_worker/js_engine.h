#pragma once
// The embedded JavaScript engine of the script worker, behind a small interface: one context with
// the language's standard built-in objects only (no console, timers, modules, files or network),
// under the worker's loop, recursion, stack and heap limits.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmoran::app::script_worker {

// Loop heads and calls that a script may pass through in all.
inline constexpr std::uint64_t kLoopLimit = 1'000'000;
// Frames of the script's own calls (main included) that may be on the stack at once.
inline constexpr std::uint32_t kRecursionLimit = 256;

enum class JsFailure {
  Budget,   // a runtime limit: loops, recursion, stack, engine memory
  Runtime,  // the source did not compile, or threw
  NoJson,   // the completion value has no JSON text (undefined, a function, a symbol)
  Engine,   // the engine could not be started
};

// Evaluates one script source (UTF-8) in a fresh context and answers the JSON text of its completion
// value, as the language's JSON.stringify writes it, in UTF-8: at most `max_units` engine characters
// and `max_bytes` bytes (longer: Budget). The loop limit covers the evaluation; the writing of the
// JSON text, whose native steps would count one check per value, is covered by the other limits and
// the parent's deadline. One evaluation per process: the context lives until the process ends.
std::expected<std::string, JsFailure> evaluate_to_json(std::string_view source, std::size_t max_units,
                                                       std::size_t max_bytes);

}  // namespace velmoran::app::script_worker
