#pragma once
// The updater of the installed application tree on Linux: finds a newer version through the JSON
// manifest at the packaged endpoint, downloads its archive into an unnamed private file and
// verifies it against the packaged minisign key, and unpacks a verified archive beside the
// installed tree and swaps it in.
// The manifest itself is unsigned: a version at or below the running one is never offered, and the
// signed archive's trusted comment must name the manifest's version ("version:<version>").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::settings {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build part.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0 (the build part plays no part).
int compare_semver(const SemVer& a, const SemVer& b);

// The running build's platform key, "<os>-<arch>" ("linux-x86_64").
std::string platform_key();

// The largest manifest read; a longer one is refused before it is parsed.
inline constexpr std::uint64_t kManifestCap = 1024 * 1024;
// The largest archive downloaded when the manifest states no size.
inline constexpr std::uint64_t kArchiveCap = 256ull * 1024 * 1024;

// What an updater is made from: the packaged configuration and the one setting a check changes.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of the minisign public key text
  std::string current_version;  // the running version
  std::string platform;         // platform key of the manifest entry to take
  std::optional<std::string> proxy = std::nullopt;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // of the whole check
  // Certificate authorities trusted instead of the system's (a test's own server); none: the system's.
  std::optional<std::filesystem::path> trust_roots = std::nullopt;
  // The clock of the whole check's deadline.
  platform::Clock* clock = &platform::system_clock();
};

// An update found by a check: what the download and the install need.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // always https
  std::string signature;  // the minisign signature file's text
  std::string pubkey;
  std::optional<std::uint64_t> size;  // the archive's size as the manifest states it
  std::optional<std::string> proxy = std::nullopt;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::filesystem::path> trust_roots = std::nullopt;
};

// A downloaded archive: an unnamed private file (mode 0600, gone with its last holder), mapped for
// reading, so that the archive is neither held on the heap nor copied for the install.
class UpdateArchive {
 public:
  // A new empty file in `dir` (the system's temporary directory when empty).
  [[nodiscard]] static Result<UpdateArchive> create(const std::filesystem::path& dir);
  UpdateArchive(UpdateArchive&& other) noexcept;
  UpdateArchive& operator=(UpdateArchive&& other) noexcept;
  ~UpdateArchive();
  [[nodiscard]] Result<> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Maps what was written; the bytes stay valid as long as the archive.
  [[nodiscard]] Result<> seal();
  std::string_view bytes() const;

 private:
  UpdateArchive() = default;
  void release();
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
};

// Reads the manifest (the first endpoint that answers); a newer version for this platform, none,
// or the failure (texts::check_timeout, "UPDATE_CHECK_TIMEOUT", when the time ran out).
[[nodiscard]] Result<std::optional<UpdateRecord>> updater_check(const UpdaterConfig& config);
// The manifest's offer for the running version and platform, from its JSON text.
[[nodiscard]] Result<std::optional<UpdateRecord>> read_update_manifest(std::string_view json,
                                                                       const UpdaterConfig& config);

// Downloads the record's archive into a private file in `dir`, refusing it past the size the
// manifest stated (or the cap); `chunk` is called with each chunk's size and the announced total (if
// any), `finished` once after the last chunk; then the signature is verified.
[[nodiscard]] Result<UpdateArchive> updater_download(
    const UpdateRecord& record, const std::filesystem::path& dir,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk,
    const std::function<void()>& finished);

// Verifies the archive against the record's signature and key, including the version it names.
[[nodiscard]] Result<> verify_update_archive(std::string_view archive, const UpdateRecord& record);

// Verifies the archive, unpacks it (a gzip'ed tar of the installed tree's contents) into a new
// directory beside `install_dir`, checks that it holds `executable` (relative) as a program file
// and the window's module beside it, and swaps it with `install_dir` in one rename; the replaced
// tree is removed.
[[nodiscard]] Result<> updater_install(const UpdateRecord& record, std::string_view archive,
                                       const std::filesystem::path& install_dir,
                                       const std::filesystem::path& executable);

}  // namespace velmoran::app::settings
