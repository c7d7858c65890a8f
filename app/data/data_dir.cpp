/*
 * Builds the path from the environment alone and never touches the disk, so the directory may not
 * exist.
 */
#include "app/data/data_dir.h"

#include <cstdlib>

namespace velmoran::app {

std::optional<std::filesystem::path> app_data_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / kDataDirRelative;
}

}  // namespace velmoran::app
