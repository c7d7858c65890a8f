/*
 * Carries a package between a file and memory in two chains that stop at the first failure. Import
 * opens and measures the file, reads it within the limit, decodes it and validates the payload;
 * export copies the payload from the store, strips it, validates it and makes the text. Import
 * failures are views of constant keys, while export answers the PackageError itself.
 */
#include "core/config_package/package_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmoran::core::package {
namespace {

// Owns one descriptor and closes it on every return path; copying is deleted, since two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

[[nodiscard]] std::expected<std::string, std::string_view> read_package_file(const std::filesystem::path& path) {
  // Not blocking on open keeps a named pipe or a device from holding the worker.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(kErrorRead);
  struct stat st{};
  // Asked of the open descriptor rather than the path, so that the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kErrorRead);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes)
    return std::unexpected(package_error_code(PackageError::Size));
  return read_package_bytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

[[nodiscard]] std::expected<std::string, std::string_view> read_package_bytes(int fd, std::uint64_t size_hint) {
  // Room for one byte above the limit: a full buffer of this size proves the input too long
  // without reading the rest.
  constexpr std::size_t kReadLimit = kMaxPackageBytes + 1;
  // One byte past the expected size, so that a file that grew is noticed without a second buffer.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, kMaxPackageBytes)) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      if (bytes.size() == kReadLimit) break;
      // Doubling with a cap: a hint of 10 starts at 11 bytes and goes on to 22, 44 and so on, up
      // to 8388609.
      bytes.resize(std::min(bytes.size() * 2, kReadLimit));
    }
    const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(kErrorRead);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > kMaxPackageBytes) return std::unexpected(package_error_code(PackageError::Size));
  bytes.resize(total);
  return bytes;
}

[[nodiscard]] std::expected<ConfigPayload, std::string_view> load_package_file(const std::filesystem::path& path,
                                                                               const RuleSetUrlCheck& url_ok) {
  auto bytes = read_package_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto package = decode_package(*bytes);
  if (!package) return std::unexpected(package_error_code(package.error()));
  if (auto valid = validate_package_payload(package->payload, url_ok); !valid)
    return std::unexpected(package_error_code(valid.error()));
  return std::move(package->payload);
}

std::uint64_t package_created_at(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A negative count would wrap to a huge number when made unsigned.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

[[nodiscard]] std::expected<std::string, PackageError> export_package_text(const StoreSchema& store,
                                                                           std::chrono::system_clock::time_point now,
                                                                           const RuleSetUrlCheck& url_ok) {
  ConfigPackage package;
  package.payload = payload_from_store(store);
  // Stripped before validation, so that the payload checked is the one written.
  strip_package_runtime_state(package.payload);
  if (auto valid = validate_package_payload(package.payload, url_ok); !valid) return std::unexpected(valid.error());
  package.package_version = kPackageVersion;
  package.created_at = package_created_at(now);
  package.schema_version = store.schema_version;
  return write_package_text(package);
}

}  // namespace velmoran::core::package
