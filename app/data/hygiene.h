#pragma once
// Start-up hygiene of the data directory: the legacy directory's migration, private modes with a
// decision-log line per tightened file, and cutting logs to their tail.
#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "core/fs/file_ops.h"

namespace velmoran::app {

inline constexpr std::uintmax_t kLogTailLimit = 262144;

struct TightenedFile {
  std::filesystem::path path;
  mode_t previous_bits;
};

// Moves `com.velmoran.app` beside D into D (one rename when D is missing, else entry by entry without
// replacing anything). Never follows a symbolic link. Answers true when the whole directory was moved.
bool migrate_legacy_data_dir(const std::filesystem::path& data_dir);

// Whether the lowercased name is one of the data files kept private.
bool eligible_private_name(const std::string& name);

// Tightens the eligible regular files directly in `dir` (no recursion, links not followed).
void tighten_dir_files(const std::filesystem::path& dir, std::vector<TightenedFile>& out);

// Forces 0700 on D's private subdirectories and 0600 on their data files; one decision-log line per
// tightened file, sorted by path. Answers the lines written.
std::vector<std::string> enforce_private_modes(const std::filesystem::path& data_dir);

// Removes the temporary files that killed atomic writes left in D and its private subdirectories
// (the engine's configuration among them, with every password and the controller secret), those
// whose writer is gone; one log line per file.
void remove_leftover_temp_files(const std::filesystem::path& data_dir);

// The single files forced to 0600 at every start (results ignored).
void tighten_single_files(const std::filesystem::path& data_dir);

// Cuts the file to its last 256 KiB, at a UTF-8 character boundary, through an atomic replace.
core::fs::IoResult trim_log_tail(const std::filesystem::path& path);
// The same cut made in the file itself, for a log another process still appends to (O_APPEND):
// its later lines land after the kept tail. A line written during the cut may be lost.
core::fs::IoResult trim_log_tail_in_place(const std::filesystem::path& path);

}  // namespace velmoran::app
