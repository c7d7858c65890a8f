#pragma once
// Eight bytes of text at a time, for the scans of the reader and the writer that pass over runs of
// ordinary characters: whether a word holds any byte of a small set.
#include <cstdint>
#include <cstring>

namespace velmoran::core::yaml::detail {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Non-zero when a byte of `w` is zero. Exact as to whether there is one.
inline std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kEachByte) & ~w & kHighBits; }
// Non-zero when a byte of `w` is `b`.
inline std::uint64_t has_byte(std::uint64_t w, unsigned char b) { return has_zero_byte(w ^ (kEachByte * b)); }
// Non-zero when a byte of `w` is below `n` (n at most 0x80); bytes from 0x80 up are not counted.
inline std::uint64_t has_byte_below(std::uint64_t w, unsigned char n) { return (w - kEachByte * n) & ~w & kHighBits; }
// Non-zero when a byte of `w` is 0x80 or above.
inline std::uint64_t has_high_byte(std::uint64_t w) { return w & kHighBits; }
// Non-zero when a byte of `w` is below `n` (n at most 0x80) or 0x80 and above, in one test.
inline std::uint64_t has_byte_below_or_high(std::uint64_t w, unsigned char n) {
  return ((w - kEachByte * n) | w) & kHighBits;
}

}  // namespace velmoran::core::yaml::detail
