#include "core/random/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmoran::core::random {

namespace {

// OpenSSL keeps its state until the process has ended: its own clean-up at exit would free that
// state under a TLS exchange still running on another thread (a request in flight while the process
// exits), so it is told before main, ahead of any first use, not to register one.
[[maybe_unused]] const bool g_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<EntropyFailureHandler> g_failure_handler{nullptr};

// OpenSSL's generator, seeded from the kernel; the kernel's own source when OpenSSL cannot serve.
bool system_generator(std::span<unsigned char> out) {
  if (out.size() <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1)
    return true;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void no_entropy() {
  const std::string_view reason = "the system has no entropy: no random bytes could be drawn";
  if (auto handler = g_failure_handler.load()) handler(reason);
  std::fprintf(stderr, "velmoran fatal: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::abort();
}

std::string uuid_text(bool hyphens) {
  auto b = bytes<16>();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

void set_entropy_failure_handler(EntropyFailureHandler handler) { g_failure_handler.store(handler); }

namespace detail {
void fill_with(Generator generator, std::span<unsigned char> out) {
  if (out.empty()) return;
  if (!generator(out)) no_entropy();
}
}  // namespace detail

void fill(std::span<unsigned char> out) { detail::fill_with(system_generator, out); }

std::string uuid_v4() { return uuid_text(true); }
std::string uuid_v4_hex() { return uuid_text(false); }

std::string token(std::string_view alphabet, std::size_t n) {
  std::string out;
  if (alphabet.empty() || alphabet.size() > 256) return out;
  out.reserve(n);
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that every
  // character is equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < n) {
    auto b = bytes<32>();
    for (unsigned char c : b) {
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace velmoran::core::random
