#pragma once
// The one way this program writes files and keeps its data directory private.
//
// write_file_atomic: the new bytes go to a temporary file (mode 0600) beside the target, are
// flushed to the device, renamed over the target in one step, and the directory is flushed. A
// reader sees the old file or the whole new one, also after a crash.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/io_error.h"

namespace velmoran::core::fs {

using IoResult = std::expected<void, IoError>;

// Writes `bytes` to `target` atomically. Refuses a target that exists and is not a regular file
// (a symbolic link included) with "expected a regular file". The target's directory must exist.
IoResult write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Receives the bytes of a file piece by piece, in order.
using ByteSink = std::function<void(std::string_view)>;

// The same replacement with bytes made while they are written: `produce` hands all of them to the
// sink it is given, so that a large text is never held whole. After a failed write the sink
// ignores the rest and the target is left as it was.
IoResult write_file_atomic_from(const std::filesystem::path& target, const std::function<void(const ByteSink&)>& produce);

// The same replacement with the current contents of `source` (read, following links), copied
// inside the kernel where possible.
IoResult copy_file_atomic(const std::filesystem::path& target, const std::filesystem::path& source);

// Creates `dir` with its missing parents, each 0700, or checks that an existing path is a
// directory (not a symbolic link) and forces its permission bits to exactly 0700.
IoResult ensure_private_dir(const std::filesystem::path& dir);

// Checks that `file` is a regular file (not followed if it is a symbolic link) and forces its
// permission bits to exactly 0600. A missing file is a NotFound error.
IoResult ensure_regular_file(const std::filesystem::path& file);

// The same check and tightening, answering the previous twelve permission bits when it changed
// them and none when they were 0600 already.
std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const std::filesystem::path& file);

// Opens `file` with `flags` (a file that O_CREAT makes is 0600) without following a symbolic link
// and without blocking on a pipe or device, refuses anything but a regular file ("expected a
// regular file") and forces 0600. The descriptor blocks as usual afterwards; the caller closes it.
std::expected<int, IoError> open_private_file(const std::filesystem::path& file, int flags);

// Writes the whole buffer, repeating partial and interrupted writes.
IoResult write_all_fd(int fd, std::string_view bytes);

// Reads a whole file.
std::expected<std::string, IoError> read_file(const std::filesystem::path& file);

// Removes a file (a symbolic link itself, never what it points at). A missing file is a NotFound
// error, which most callers take as done.
IoResult remove_file(const std::filesystem::path& file);

// Wall-clock nanoseconds since the Unix epoch in decimal ("0" before the epoch); used in the
// names of temporary, snapshot and quarantined files.
std::string unix_nanos_text();

}  // namespace velmoran::core::fs
