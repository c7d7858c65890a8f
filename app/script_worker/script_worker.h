#pragma once
// The script worker: the application's own executable started with --script-worker. It reads one
// request {"script":...,"config":...} on standard input, runs the script's main(config) in the
// embedded JavaScript engine under fixed limits, prints one result line and ends.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmoran::app::script_worker {

// 6 × (8 MiB + 256 KiB) + 4 KiB: the largest request the parent can write.
inline constexpr std::size_t kMaxRequestBytes = 51'908'608;

// A failure of the result line: its kind and, for a script that threw or did not compile, the
// exception's words and the line of the script they name (1 for its first line; 0 for none).
struct WorkerFailure {
  std::string_view kind;
  std::string message;
  std::uint32_t line = 0;
};

// The most bytes of an exception's words that the result line carries.
inline constexpr std::size_t kMaxExceptionBytes = 400;

// {"kind":<kind>,"ok":false}, with "line" and "message" between them when the failure has them.
std::string write_script_worker_failure(const WorkerFailure& failure);

// One request (the whole standard input): the YAML text of the new configuration, or the failure
// of the result line.
[[nodiscard]] std::expected<std::string, WorkerFailure> run_request(std::string input);

// The words of an exception as the result line carries them: control characters as blanks, at
// most kMaxExceptionBytes bytes (cut at a character, then "…"); invalid UTF-8 carries none.
std::string exception_words(std::string_view engine_text);
// The line of the script that a line of the wrapped source names; 0 when it names the wrapper.
std::uint32_t script_line(std::string_view script, std::uint32_t source_line);

// The script's source as the worker evaluates it: the script as the body of a function that then
// calls main with the configuration parsed from `config_json`; the value is then written as JSON.
std::string wrap_script(std::string_view script, std::string_view config_json);

// The same source built while the configuration's JSON text is written, so that the text is never
// held whole beside the source: the pieces may be cut anywhere, even inside a character.
class WrappedSource {
 public:
  WrappedSource(std::string_view script, std::size_t json_size_hint);
  void append_json(std::string_view piece);
  std::string finish();

 private:
  std::string source_;
  char held_[4] = {};  // the start of a character that the last piece did not finish
  std::size_t held_size_ = 0;
};

// The process's allocation budget: arming it answers the allocator's previous mode; counting
// charges it with bytes that are not allocated through it (ending the process when they pass it).
struct AllocationBudget {
  std::uint8_t (*arm)() = nullptr;
  void (*count)(std::size_t bytes) = nullptr;
};

// The worker's whole life: arms the budget (first of all) and charges it with the script engine's
// heap, reads standard input, writes the result line and ends the process with status 0. Passing
// the budget ends it with status 86 wherever it happens.
[[noreturn]] void script_worker_main(AllocationBudget budget);

}  // namespace velmoran::app::script_worker
