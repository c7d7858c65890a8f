#pragma once
// The single-instance lock on the data directory. Callers decide by the error's kind (WouldBlock:
// another instance holds the directory), never by its text.
#include <expected>
#include <filesystem>
#include <mutex>

#include "core/base/io_error.h"

namespace velmoran::app {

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

// The running application's hold on app.lock: released once, from whichever thread gets there
// first (the run loop's exit or the application state's end); a second release does nothing.
class HeldInstanceLock {
 public:
  explicit HeldInstanceLock(InstanceLock lock) : lock_(std::move(lock)) {}
  HeldInstanceLock(const HeldInstanceLock&) = delete;
  HeldInstanceLock& operator=(const HeldInstanceLock&) = delete;
  void release() {
    std::lock_guard guard(mu_);
    lock_.close();
  }
  bool held() const {
    std::lock_guard guard(mu_);
    return lock_.held();
  }

 private:
  mutable std::mutex mu_;
  InstanceLock lock_;
};

// Takes the exclusive lock on app.lock in the data directory without waiting. Refusals (the lock is
// held elsewhere; app.pid names a live instance of this program) carry the WouldBlock kind.
[[nodiscard]] std::expected<InstanceLock, core::IoError> acquire_instance_lock(const std::filesystem::path& data_dir);

// Whether `pid` is a live process running this program's executable.
bool is_live_instance_of_this_program(int pid);

}  // namespace velmoran::app
