#pragma once
// The single-instance lock on the data directory. Callers decide by the error's kind (WouldBlock:
// another instance holds the directory), never by its text.
#include <expected>
#include <filesystem>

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

// Takes the exclusive lock on app.lock in the data directory without waiting. Refusals (the lock is
// held elsewhere; app.pid names a live instance of this program) carry the WouldBlock kind.
std::expected<InstanceLock, core::IoError> acquire_instance_lock(const std::filesystem::path& data_dir);

// Whether `pid` is a live process running this program's executable.
bool is_live_instance_of_this_program(int pid);

}  // namespace velmoran::app
