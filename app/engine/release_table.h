#pragma once
// What the supervisor may download: the engine release archives, each pinned by the SHA-256 of the
// archive as published (and, where it is published, of the executable inside it), and the geo data
// files, a rolling "latest" release fetched over HTTPS only, bounded in size and checked by their
// sanity check (a digest is checked only where the table gives one). No engine archive is
// downloaded without a pinned digest. Like the tool-path table, the table is the platform's (on
// Linux the geo data come from the stand-ins of the build tree) and tests install their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::app::engine {

struct CoreAsset {
  std::string engine;                        // "mihomo" or "sing-box"
  std::string os;                            // "darwin", "linux", "windows"
  std::string arch;                          // "amd64", "arm64"
  std::string name;                          // the asset file name
  bool tar = false;                          // gzip + tar (sing-box); else one gzip stream (mihomo) or zip
  std::optional<std::string> sha256;         // of the archive
  std::optional<std::string> binary_sha256;  // of the executable inside it, where it is published
};

struct GeoFile {
  std::string name;  // "geoip.metadb", "geosite.dat"
  std::uint64_t min_size = 0;
  bool required = false;
  std::vector<std::string> sources;   // tried in order; https:// (file:// only with geo_sources_are_files)
  std::optional<std::string> sha256;  // checked when given (a fixed file); a rolling release has none
};

struct ReleaseTable {
  std::string mihomo_version = "1.19.32";
  std::string singbox_version = "1.14.2";
  std::vector<CoreAsset> assets;
  // The two source bases of each engine, in order (a mirror prefixing the upstream URL, then the
  // upstream release download location): "<base>/<release path>".
  std::vector<std::string> mihomo_bases;
  std::vector<std::string> singbox_bases;
  std::vector<GeoFile> geo;
  bool geo_sources_are_files = false;  // file:// sources (the development platform's stand-ins)
  // The most an engine archive may take (the pinned ones take about 12 MB); a longer download is
  // refused before its digest is computed.
  std::uint64_t max_archive_bytes = 128ull * 1024 * 1024;
  // The trust roots of the downloads' TLS: none, the system's (tests name their own certificate).
  std::optional<std::string> ca_file;
};

// The platform's table; tests replace it.
const ReleaseTable& release_table();
void set_release_table(ReleaseTable table);
ReleaseTable platform_release_table();
// The table of the released application: the published engine archives with their digests and the
// rule data's three sources per file. The development platform's table (the stand-ins of the build
// tree) starts from the same archives.
ReleaseTable published_release_table();

// The platform this process runs on, in the table's words ("linux", "amd64").
std::string current_os();
std::string current_arch();

// The asset name of an engine ("mihomo" or "sing-box") for os and arch, built from the pinned
// version: mihomo-<os>-<arch>-v<version>.gz, sing-box-<version>-<os>-<arch>.tar.gz.
std::string asset_name(const ReleaseTable& t, std::string_view engine, std::string_view os, std::string_view arch);
// "v<version>/<asset name>".
std::string release_path(const ReleaseTable& t, std::string_view engine, std::string_view os, std::string_view arch);
const CoreAsset* find_asset(const ReleaseTable& t, std::string_view name);
// Whether the digest is one of the pinned executables of the engine ("mihomo" or "sing-box").
bool pinned_binary_digest(const ReleaseTable& t, std::string_view engine, std::string_view sha256);

}  // namespace velmoran::app::engine
