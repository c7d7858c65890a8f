#pragma once
// The per-user data directory and the single-instance lock on it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmoran::app {

inline constexpr const char* kDataDirRelative = "Library/Application Support/com.norvale.velmoran";

// $HOME joined with the data directory's relative path; none when HOME is unset, empty or relative.
std::optional<std::filesystem::path> app_data_dir();

// An I/O error with its kind; callers decide by the kind (would_block: another instance holds the
// directory), never by the text.
struct IoError {
  std::errc kind{};
  std::string message;
  bool would_block() const { return kind == std::errc::resource_unavailable_try_again; }
};

IoError io_error_from_errno(int err, const std::string& context = {});

// An open descriptor of app.lock carrying an exclusive flock; closing it releases the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { close(); }
  void close();
  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the exclusive lock on app.lock in the data directory without waiting. Refusals (the lock is
// held elsewhere; app.pid names a live instance of this program) carry the would-block kind.
std::expected<InstanceLock, IoError> acquire_instance_lock(const std::filesystem::path& data_dir);

// Whether `pid` is a live process running this program's executable.
bool is_live_instance_of_this_program(int pid);

}  // namespace velmoran::app
