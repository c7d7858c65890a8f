#pragma once
// The I/O error of the core library: either an error number that the system reported, or a
// message that the program made itself ("expected a regular file", "Snapshot not found", ...).
#include <string>

namespace velmoran::core {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  WouldBlock,  // the operation would have to wait (a lock held elsewhere)
  InvalidInput,
  InvalidData,
  Unsupported,
  WriteZero,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;     // errno when the system reported it, else 0
  std::string message;  // the program's own text when os_error is 0

  // "No such file or directory (os error 2)" for a system error, the message alone otherwise.
  std::string to_string() const;

  static IoError from_errno(int err);
  static IoError custom(IoErrorKind kind, std::string message);
};

// A system error number in the words this program gives it everywhere:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace velmoran::core
