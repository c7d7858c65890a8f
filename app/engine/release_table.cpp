#include "app/engine/release_table.h"

#include <sys/utsname.h>

#include <mutex>

#include <fmt/format.h>

#include "app/engine/digest.h"

namespace velmoran::app::engine {

namespace {

std::mutex g_mu;
ReleaseTable* g_table = nullptr;

// The release digests are filled in from the published release files when a version is pinned;
// until then every one is empty, and an asset without them is never downloaded (nor its executable
// made a TUN copy).
ReleaseTable base_table() {
  ReleaseTable t;
  for (const char* os : {"darwin", "windows", "linux"}) {
    for (const char* arch : {"amd64", "arm64"}) {
      const bool windows = std::string_view(os) == "windows";
      CoreAsset m{"mihomo", os, arch, "", false, std::nullopt, std::nullopt};
      m.name = fmt::format("mihomo-{}-{}-v{}{}", os, arch, t.mihomo_version, windows ? ".zip" : ".gz");
      t.assets.push_back(m);
      CoreAsset s{"sing-box", os, arch, "", !windows, std::nullopt, std::nullopt};
      s.name = fmt::format("sing-box-{}-{}-{}{}", t.singbox_version, os, arch, windows ? ".zip" : ".tar.gz");
      t.assets.push_back(s);
    }
  }
  const std::string mirror = "https://ghfast.top/";
  t.mihomo_bases = {mirror + "https://github.com/MetaCubeX/mihomo/releases/download",
                    "https://github.com/MetaCubeX/mihomo/releases/download"};
  t.singbox_bases = {mirror + "https://github.com/SagerNet/sing-box/releases/download",
                     "https://github.com/SagerNet/sing-box/releases/download"};
  return t;
}

}  // namespace

ReleaseTable published_release_table() {
  ReleaseTable t = base_table();
  // The rule data published for the engine, from three sources each; their digests are pinned with
  // a release of them.
  auto sources = [](const char* file) {
    const std::string upstream =
        fmt::format("https://github.com/MetaCubeX/meta-rules-dat/releases/latest/download/{}", file);
    return std::vector<std::string>{
        "https://ghfast.top/" + upstream,
        fmt::format("https://fastly.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/{}", file), upstream};
  };
  t.geo = {{"geoip.metadb", 4'000'000, true, sources("geoip.metadb"), std::nullopt},
           {"geosite.dat", 500'000, false, sources("geosite.dat"), std::nullopt}};
  return t;
}

ReleaseTable platform_release_table() {
#ifdef VELMORAN_STANDINS_DIR
  ReleaseTable t = base_table();
  // The development platform runs the stand-in engine; its geo data are the stand-in files of the
  // build tree, whose fixed bytes have these digests.
  const std::string dir = std::string(VELMORAN_STANDINS_DIR) + "/geo/";
  t.geo = {
      {"geoip.metadb",
       4'000'000,
       true,
       {"file://" + dir + "geoip.metadb"},
       "18d4f5e8b0ba50bb7ea328b33c30b619b9a494a243e0af6a9597dd303482f591"},
      {"geosite.dat",
       500'000,
       false,
       {"file://" + dir + "geosite.dat"},
       "6bb6aefaeaa4e19112e566b467c4301463a30b0a15b9c8248a00ed9cd8e5946b"},
  };
  t.geo_sources_are_files = true;
  // Its engine is the stand-in engine of the build tree: that executable is the pinned release
  // executable of both engines for this machine, so that its TUN copy can be installed.
  if (auto digest = sha256_hex_file(std::string(VELMORAN_STANDINS_DIR) + "/engine/velmoran_standin_engine")) {
    for (auto& a : t.assets)
      if (a.os == current_os() && a.arch == current_arch()) a.binary_sha256 = *digest;
  }
  return t;
#else
  return published_release_table();
#endif
}

const ReleaseTable& release_table() {
  std::lock_guard lock(g_mu);
  if (!g_table) g_table = new ReleaseTable(platform_release_table());
  return *g_table;
}

void set_release_table(ReleaseTable table) {
  std::lock_guard lock(g_mu);
  // The old table stays alive: a caller may still hold a reference to it.
  g_table = new ReleaseTable(std::move(table));
}

std::string current_os() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

std::string current_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  const std::string_view m = u.machine;
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "amd64";
}

std::string asset_name(const ReleaseTable& t, std::string_view engine, std::string_view os, std::string_view arch) {
  if (engine == "sing-box")
    return fmt::format("{}.tar.gz", fmt::format("sing-box-{}-{}-{}", t.singbox_version, os, arch));
  return fmt::format("{}.gz", fmt::format("mihomo-{}-{}-v{}", os, arch, t.mihomo_version));
}

std::string release_path(const ReleaseTable& t, std::string_view engine, std::string_view os, std::string_view arch) {
  const std::string& version = engine == "sing-box" ? t.singbox_version : t.mihomo_version;
  return fmt::format("v{}/{}", version, asset_name(t, engine, os, arch));
}

const CoreAsset* find_asset(const ReleaseTable& t, std::string_view name) {
  for (const auto& a : t.assets)
    if (a.name == name) return &a;
  return nullptr;
}

bool pinned_binary_digest(const ReleaseTable& t, std::string_view engine, std::string_view sha256) {
  for (const auto& a : t.assets)
    if (a.engine == engine && a.binary_sha256 && *a.binary_sha256 == sha256) return true;
  return false;
}

}  // namespace velmoran::app::engine
