#pragma once
// What the fuzz targets share: a check that stops the run with a message (and, under the replay
// driver, the name of the input), and the splitting of one input into parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::fuzz {

// The file the replay driver is running; empty under libFuzzer, which saves the input itself.
inline std::string current_input;

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  constexpr std::size_t kShown = 4000;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::size_t n = detail.size() < kShown ? detail.size() : kShown;
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(n), detail.data(), detail.size() > kShown ? " [...]" : "");
  }
  if (!current_input.empty()) std::fprintf(stderr, "input: %s\n", current_input.c_str());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first `parts - 1` NUL bytes (no reader here takes a NUL as text); the last
// part keeps the rest. Fewer parts when there are fewer NULs.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  return out;
}

// The first byte of the input as option bits (0 for an empty input); the text is what follows.
struct Flagged {
  std::uint8_t flags = 0;
  std::string_view text;
  bool bit(int n) const { return (flags >> n) & 1; }
};
inline Flagged take_flags(std::string_view input) {
  if (input.empty()) return {};
  return {static_cast<std::uint8_t>(input[0]), input.substr(1)};
}

}  // namespace velmoran::fuzz
