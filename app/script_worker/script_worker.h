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

// {"kind":<kind>,"ok":false}
std::string write_script_worker_failure(std::string_view kind);

// One request (the whole standard input): the YAML text of the new configuration, or the failure
// kind of the result line.
[[nodiscard]] std::expected<std::string, std::string_view> run_request(std::string input);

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

// Arms the allocation budget and answers the allocator's previous mode.
using ArmAllocationCap = std::uint8_t (*)();

// The worker's whole life: arms the budget (first of all), reads standard input, writes the result
// line and ends the process with status 0. Passing the budget ends it with status 86 wherever it
// happens.
[[noreturn]] void script_worker_main(ArmAllocationCap arm);

}  // namespace velmoran::app::script_worker
