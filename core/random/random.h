#pragma once
// The one source of random bytes: the system's cryptographic generator. Every secret, id and
// unguessable name is drawn here, under one policy: when the system has no entropy the process ends
// (the installed failure handler logs the fatal error and panics; without one it aborts), since an
// id or secret from a weaker source could be guessed or collide.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::core::random {

// Called once with the reason when no random bytes can be drawn; it must not return (the process is
// aborted if it does).
using EntropyFailureHandler = void (*)(std::string_view reason);
void set_entropy_failure_handler(EntropyFailureHandler handler);

// Fills `out` with cryptographically secure random bytes.
void fill(std::span<unsigned char> out);

template <std::size_t N>
std::array<unsigned char, N> bytes() {
  std::array<unsigned char, N> out{};
  fill(out);
  return out;
}

// A random version-4 UUID, lower case: "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" (V is 8, 9, a or b).
std::string uuid_v4();
// The same 128 bits as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_hex();

// `n` characters drawn evenly from `alphabet` (which has at most 256 characters).
std::string token(std::string_view alphabet, std::size_t n);
inline constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

namespace detail {
// The drawing step behind fill(), with the generator given: a generator that reports failure ends
// the process through the failure policy. For tests of that policy.
using Generator = bool (*)(std::span<unsigned char> out);
void fill_with(Generator generator, std::span<unsigned char> out);
}  // namespace detail

}  // namespace velmoran::core::random
