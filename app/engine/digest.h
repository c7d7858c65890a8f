#pragma once
// SHA-256 of files and texts, as 64 lower-case hexadecimal digits (OpenSSL stays in digest.cpp).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velmoran::app::engine {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // ends the digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// Reads an open descriptor to its end in 8 KiB pieces (interrupted reads retried).
[[nodiscard]] std::expected<std::string, std::error_code> sha256_hex_fd(int fd);
// Opens the file (following links) and digests it.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_hex_file(const std::filesystem::path& path);
// True for exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace velmoran::app::engine
