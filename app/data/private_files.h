#pragma once
// Private files of the data directory (0700 directories, 0600 files, atomic writes, opening
// without following symbolic links) with the application's error type; the work is core/fs's.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/data/data_dir.h"

namespace velmoran::app {

using VoidResult = std::expected<void, IoError>;

// Creates the directory with its missing parents (mode 0700), or checks that the existing path is a
// directory ("expected a directory") and forces 0700.
VoidResult ensure_private_dir(const std::filesystem::path& dir);

// Temporary file (0600) beside the target, flushed, renamed over the target, directory flushed; the
// temporary file is removed on failure. A target that exists and is not a regular file is refused
// with "expected a regular file".
VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes the whole buffer, repeating partial and interrupted writes.
VoidResult write_all_fd(int fd, std::string_view bytes);

// Opens without following a symbolic link and without blocking; a new file gets 0600; anything but a
// regular file is refused ("expected a regular file"); a file whose bits are not 0600 is set to 0600.
std::expected<int, IoError> open_regular_file_nofollow(const std::filesystem::path& path, int flags);

// Forces an existing regular file to 0600 without following a symbolic link. Answers the previous
// twelve permission bits when it changed them, none when they were 0600 already.
std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const std::filesystem::path& path);

IoError custom_io_error(std::errc kind, std::string message);

}  // namespace velmoran::app
