#pragma once
// Download and install of an engine: a pinned release archive from the engine's sources in order,
// proven by its pinned SHA-256, unpacked (libarchive), checked against a size floor and moved into
// <data>/binaries in one rename. Nothing is downloaded without a pinned digest, no proxy is used and
// every request has a deadline.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/clock/clock.h"

#include "app/language/result.h"

namespace velmoran::app::engine {

namespace fs = std::filesystem;

// Where an engine executable was found and which version it reports.
struct CoreBinaryInfo {
  std::string path;    // "" when none was found
  std::string source;  // "builtin", "data" or "missing"
  std::string version;
  // {"path":…,"source":…,"version":…}
  std::string to_json() const;
};

// Progress of one install: "downloading" and "verifying" with the request URL, "done" with the path.
using InstallProgress = std::function<void(std::string_view stage, std::string_view detail)>;

inline constexpr std::uint64_t kMinEngineExecutableBytes = 10'000'000;

// Installs the engine ("mihomo" or "sing-box") for this platform.
[[nodiscard]] Result<CoreBinaryInfo> download_core_binary(const fs::path& data_dir, std::string_view engine,
                                                          const InstallProgress& progress, platform::Clock& clock);
// The install's record of the executable it unpacked from an archive whose pinned digest matched:
// the executable's own SHA-256 in a private file beside it ("<name>.sha256" in <data>/binaries).
// The TUN copy trusts an executable through it where the release publishes no executable digest.
fs::path installed_digest_path(const fs::path& executable);
// The recorded digest; none unless the record is a regular file of this user, mode 0600, holding
// exactly one digest.
std::optional<std::string> read_installed_digest(const fs::path& executable);
// Unpacks the executable: from a gzip stream, or the first tar entry named sing-box.
[[nodiscard]] Result<> extract_core_archive(const fs::path& archive, const fs::path& target, bool tar);

}  // namespace velmoran::app::engine
