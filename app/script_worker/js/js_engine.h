#pragma once
// The embedded JavaScript engine of the script worker, behind a small interface: one context with
// the language's standard built-in objects only (no console, timers, modules, files or network),
// under the worker's run-time, stack and heap limits.
//
// The engine and its library live in a module beside the executable, `velmoran-script.so`, which
// only the worker mode loads: the application, its status-menu helper and every other mode start
// without the engine's library mapped. This folder is linked into that module alone; the worker
// includes this header for the module's table and reaches the engine through it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmoran::app::script_worker {

// How much CPU time of its thread a script may use before it is stopped as over its budget: a loop
// that does not end is stopped here, before the parent's deadline on an idle machine. CPU time
// rather than wall-clock time, so that a loaded machine does not stop a correct script; the
// parent's deadline stays the bound in wall-clock time.
inline constexpr std::chrono::milliseconds kRunBudget{1000};
// The engine maps its garbage-collected heap itself, outside the C library's allocator, so the
// allocation budget never sees it grow. Its largest size (the tenured heap and the nursery) is fixed
// here, and the worker counts it against the budget before the engine runs, together with room for
// what else the engine maps of its own (its code, compiled code, stacks): a script that allocates
// objects past it ends as over its budget (the engine's out-of-memory), and the worker's buffers
// and the engine together stay within the one budget. An 8 MiB configuration's objects take
// about 10 MiB of the heap.
inline constexpr std::uint32_t kGcHeapMaxBytes = 64u << 20;
inline constexpr std::uint32_t kGcNurseryMaxBytes = 16u << 20;
inline constexpr std::size_t kEngineOwnMapsBytes = 32u << 20;
inline constexpr std::size_t kEngineHeapBudget =
    std::size_t{kGcHeapMaxBytes} + kGcNurseryMaxBytes + kEngineOwnMapsBytes;
// Native stack that scripts may use; a recursion that does not end meets it as the engine's own
// "too much recursion", which is a limit of the run, not an error of the script.
inline constexpr std::size_t kStackQuotaBytes = 1024 * 1024;

enum class JsFailure {
  Budget,   // a limit of the run: its time, the stack (recursion), engine memory
  Runtime,  // the source did not compile, or threw
  NoJson,   // the completion value has no JSON text (undefined, a function, a symbol)
  Engine,   // the engine could not be started
};

// A failed evaluation. A Runtime failure carries what the script's own exception says, as the
// engine words it without running any of the script's code ("TypeError: config.nope is
// undefined"; empty when it cannot tell), in UTF-8, and the line of the source it names (counted
// from 1; 0 when it names none).
struct JsError {
  JsFailure kind = JsFailure::Engine;
  std::string message;
  std::uint32_t line = 0;
};

// Evaluates one script source (UTF-8) in a fresh context and answers the JSON text of its completion
// value, as the language's JSON.stringify writes it, in UTF-8: at most `max_units` engine characters
// and `max_bytes` bytes (longer: Budget). The run budget covers the evaluation; the writing of the
// JSON text (which runs toJSON methods) is left to the stack quota and the parent's deadline. One evaluation per
// process: the context lives until the process ends. `size_hint` is the expected length of the text in bytes (the text
// is written into one buffer of about that size).
[[nodiscard]] std::expected<std::string, JsError> evaluate_to_json(std::string_view source, std::size_t max_units,
                                                                   std::size_t max_bytes, std::size_t size_hint = 0);

// The module is platform::kScriptEngineModuleName beside the executable. Its one entry point: extern "C" const
// ScriptEngine* velmoran_script_engine().
inline constexpr const char* kScriptEngineModuleEntry = "velmoran_script_engine";
// Changes whenever the table or the types it passes change shape.
inline constexpr std::uint32_t kScriptEngineVersion = 2;

// What the module offers. The executable and the module are built together from one tree; the
// version and the size tell a module of another build apart before the engine is called.
struct ScriptEngine {
  std::uint32_t version = kScriptEngineVersion;
  std::size_t table_size = sizeof(ScriptEngine);
  std::expected<std::string, JsError> (*evaluate_to_json)(std::string_view source, std::size_t max_units,
                                                          std::size_t max_bytes, std::size_t size_hint) = nullptr;
};

using ScriptEngineEntry = const ScriptEngine*();

}  // namespace velmoran::app::script_worker
