#pragma once
// The per-user data directory. The entry resolves it once and hands it down; nothing else reads
// HOME for it.
#include <filesystem>
#include <optional>

namespace velmoran::app {

inline constexpr const char* kDataDirRelative = "Library/Application Support/com.norvale.velmoran";

// $HOME joined with the data directory's relative path; none when HOME is unset, empty or relative.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace velmoran::app
