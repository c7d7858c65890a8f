/*
 * Forwards private file operations to core::fs and converts their results to this layer's IoError.
 * Each wrapper passes its arguments on unchanged and sends the answer through from_core, so values
 * come through as they are and just the error type differs.
 */
#include "app/data/private_files.h"

#include <type_traits>

#include "core/fs/file_ops.h"

namespace velmoran::app {

IoError custom_io_error(std::errc kind, std::string message) { return IoError{kind, std::move(message)}; }

namespace {

IoError from_core(const core::IoError& e) {
  IoError out;
  // An operating system number is the most exact source and std::errc uses the same values, so it
  // wins over the kind. Without one, kinds not listed below become io_error.
  if (e.os_error != 0) {
    out.kind = static_cast<std::errc>(e.os_error);
  } else {
    switch (e.kind) {
      case core::IoErrorKind::NotFound: out.kind = std::errc::no_such_file_or_directory; break;
      case core::IoErrorKind::PermissionDenied: out.kind = std::errc::permission_denied; break;
      case core::IoErrorKind::AlreadyExists: out.kind = std::errc::file_exists; break;
      case core::IoErrorKind::InvalidInput: out.kind = std::errc::invalid_argument; break;
      default: out.kind = std::errc::io_error; break;
    }
  }
  out.message = e.to_string();
  return out;
}

// Moves a success value out and converts an error with the overload above. The void case needs its
// own branch because there is no value to move.
template <class T>
std::expected<T, IoError> from_core(std::expected<T, core::IoError> r) {
  if (!r) return std::unexpected(from_core(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

VoidResult ensure_private_dir(const std::filesystem::path& dir) { return from_core(core::fs::ensure_private_dir(dir)); }

VoidResult write_all_fd(int fd, std::string_view bytes) { return from_core(core::fs::write_all_fd(fd, bytes)); }

VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return from_core(core::fs::write_file_atomic(path, bytes));
}

std::expected<int, IoError> open_regular_file_nofollow(const std::filesystem::path& path, int flags) {
  return from_core(core::fs::open_private_file(path, flags));
}

std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const std::filesystem::path& path) {
  return from_core(core::fs::tighten_file_mode(path));
}

}  // namespace velmoran::app
