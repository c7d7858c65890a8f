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
#include <vector>

#include "core/base/io_error.h"

namespace velmoran::core::fs {

using IoResult = std::expected<void, IoError>;

// Whether anything is at the path (a symbolic link followed); false when it cannot be told.
bool path_exists(const std::filesystem::path& path);

// Writes `bytes` to `target` atomically. Refuses a target that exists and is not a regular file
// (a symbolic link included) with "expected a regular file". The target's directory must exist.
IoResult write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Receives the bytes of a file piece by piece, in order.
using ByteSink = std::function<void(std::string_view)>;

// The same replacement with bytes made while they are written: `produce` hands all of them to the
// sink it is given, so that a large text is never held whole. After a failed write the sink
// ignores the rest and the target is left as it was.
//
// `recycle`, when given, is a file that is to be deleted anyway (an old copy of the target): it
// becomes the temporary file and the new bytes overwrite its blocks, which spares freeing one file
// and allocating another of about the same size. It must be in the target's file system. It is
// gone afterwards in every case; a file that is not a private regular file of this user with this
// one name is only removed, and a new temporary file is made.
IoResult write_file_atomic_from(const std::filesystem::path& target,
                                const std::function<void(const ByteSink&)>& produce,
                                const std::filesystem::path* recycle = nullptr);

// The same replacement with the current contents of `source` (read, following links), copied
// inside the kernel where possible.
IoResult copy_file_atomic(const std::filesystem::path& target, const std::filesystem::path& source);

// The same replacement with `source`'s file itself: a new hard link to it takes the temporary
// name and is renamed over the target, so no byte is copied or flushed again. Only for a file that
// is replaced by rename and never written in place (the two names share their bytes and mode). A
// source that is not a private regular file of this user, or a link the file system refuses
// (another file system, no hard links), falls back to copy_file_atomic.
IoResult link_file_atomic(const std::filesystem::path& target, const std::filesystem::path& source);

// A temporary file of write_file_atomic, ".<name>.<pid>.<nanos>.<counter>.tmp", and its writer's
// process id; none for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name);

// Removes the temporary files of write_file_atomic in `dir` whose writer is gone: regular files of
// this user with a temporary name (above) whose process id names no running process of this
// program's executable (the process is gone, or the id now belongs to another program). A crash
// or kill during a write leaves such a file behind, a whole or partial copy of private data.
// Files of a live writer, and anything the listing or removal cannot reach, are left alone.
// Answers the names removed.
std::vector<std::string> remove_orphaned_temp_files(const std::filesystem::path& dir);
// The same for one target in a folder the application shares with others (the launch agents, a
// folder the user exports to): only the temporary files of writes to `target`'s own name, in its
// folder, are candidates.
std::vector<std::string> remove_orphaned_temp_files_of(const std::filesystem::path& target);

// Creates `dir` with its missing parents, each 0700, or checks that an existing path is a
// directory (not a symbolic link) and forces its permission bits to exactly 0700.
IoResult ensure_private_dir(const std::filesystem::path& dir);

// Checks that `file` is a regular file (not followed if it is a symbolic link) and forces its
// permission bits to exactly 0600. A missing file is a NotFound error.
IoResult ensure_regular_file(const std::filesystem::path& file);

// The same check and tightening, answering the previous twelve permission bits when it changed
// them and none when they were 0600 already.
[[nodiscard]] std::expected<std::optional<mode_t>, IoError> tighten_file_mode(const std::filesystem::path& file);

// Opens `file` with `flags` (a file that O_CREAT makes is 0600) without following a symbolic link
// and without blocking on a pipe or device, refuses anything but a regular file ("expected a
// regular file") and forces 0600. The descriptor blocks as usual afterwards; the caller closes it.
[[nodiscard]] std::expected<int, IoError> open_private_file(const std::filesystem::path& file, int flags);

// Writes the whole buffer, repeating partial and interrupted writes.
IoResult write_all_fd(int fd, std::string_view bytes);

// Reads a whole file.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& file);
// Reads a whole file of at most `max_bytes`; a longer one answers an InvalidData error ("file is
// larger than {max_bytes} bytes") once that much has been read.
[[nodiscard]] std::expected<std::string, IoError> read_file_at_most(const std::filesystem::path& file,
                                                                    std::uint64_t max_bytes);
// Reads the last `max_bytes` of a file (all of a shorter one).
[[nodiscard]] std::expected<std::string, IoError> read_file_tail(const std::filesystem::path& file,
                                                                 std::uint64_t max_bytes);

// Removes a file (a symbolic link itself, never what it points at). A missing file is a NotFound
// error, which most callers take as done.
IoResult remove_file(const std::filesystem::path& file);

// Wall-clock nanoseconds since the Unix epoch in decimal ("0" before the epoch); used in the
// names of temporary, snapshot and quarantined files.
std::string unix_nanos_text();

}  // namespace velmoran::core::fs
