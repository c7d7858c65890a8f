#include "app/engine/release_table.h"

#include <sys/utsname.h>

#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/engine/digest.h"

namespace velmoran::app::engine {

namespace {

std::mutex g_mu;
ReleaseTable* g_table = nullptr;

// The SHA-256 of each pinned archive as its release publishes it (the asset's digest, the same in
// every independent project that pins it).
constexpr std::pair<std::string_view, std::string_view> kArchiveDigests[] = {
    {"mihomo-darwin-amd64-v1.19.32.gz", "b7de9fc46af2ca985ecfb302a6362170e04ff2023dee1e82addc54133e669bc9"},
    {"mihomo-darwin-arm64-v1.19.32.gz", "3312a6780652c622890fd4357c6a853bbf865464fd047ac7b7f52dab8de18652"},
    {"mihomo-windows-amd64-v1.19.32.zip", "1ac84e795b5b915446e20139677fb6cc013a0778e876e8d4c96f994750b4c4a3"},
    {"mihomo-windows-arm64-v1.19.32.zip", "7a4f6e58af9a120920935f2150cf642d945085fdb3e753314505b334234e1d1e"},
    {"mihomo-linux-amd64-v1.19.32.gz", "8451100836c9eda194331c2babfad490b2faf30cebc1a04b0e76fd8ac2d35d10"},
    {"mihomo-linux-arm64-v1.19.32.gz", "9dd862e28b46ff7d775f169cceebc28deccaa0a9e804237d421cd2571e0caba0"},
    {"sing-box-1.14.2-darwin-amd64.tar.gz", "b0bfb0dc70a5fc708710b9f5ea98b9ee76d40fa4169928d25d73edc4331df2fe"},
    {"sing-box-1.14.2-darwin-arm64.tar.gz", "925c5382eca8492b0150f868a6db20b18290a38700e621724b3703fd453e032d"},
    {"sing-box-1.14.2-windows-amd64.zip", "c2d8bfff918755808781dfdeeb8581b6c91eb3a243d9a7b55483cfc0c0684d32"},
    {"sing-box-1.14.2-windows-arm64.zip", "2bb467039310452380958b821983d5bb4f78fb70a2583914e4bea8b011582b64"},
    {"sing-box-1.14.2-linux-amd64.tar.gz", "a684484d7477d1437282ee411f4d131d0340aaad60a7868841ebd5d87dd8a0c6"},
    {"sing-box-1.14.2-linux-arm64.tar.gz", "b43a1fb1bda131c6653576741ce527eb2bdeab7c9308ca90ee8b972abb7e4a7f"},
};

// The executables whose own digest is published: the unpacked mihomo of the platform the
// application is built for. The other rows' executables are trusted through their archive (the
// install records the digest of what it unpacked, for the TUN copy).
constexpr std::pair<std::string_view, std::string_view> kExecutableDigests[] = {
    {"mihomo-darwin-arm64-v1.19.32.gz", "94a386ec0149080deadd86b1f667363bde3c70f7489dba3258e52c56fc9a6d66"},
};

std::optional<std::string> digest_of(std::span<const std::pair<std::string_view, std::string_view>> table,
                                     std::string_view name) {
  for (const auto& [asset, digest] : table)
    if (asset == name) return std::string(digest);
  return std::nullopt;
}

ReleaseTable base_table() {
  ReleaseTable t;
  for (const char* os : {"darwin", "windows", "linux"}) {
    for (const char* arch : {"amd64", "arm64"}) {
      const bool windows = std::string_view(os) == "windows";
      CoreAsset m{"mihomo", os, arch, "", false, std::nullopt, std::nullopt};
      m.name = fmt::format("mihomo-{}-{}-v{}{}", os, arch, t.mihomo_version, windows ? ".zip" : ".gz");
      CoreAsset s{"sing-box", os, arch, "", !windows, std::nullopt, std::nullopt};
      s.name = fmt::format("sing-box-{}-{}-{}{}", t.singbox_version, os, arch, windows ? ".zip" : ".tar.gz");
      for (CoreAsset* a : {&m, &s}) {
        a->sha256 = digest_of(kArchiveDigests, a->name);
        a->binary_sha256 = digest_of(kExecutableDigests, a->name);
      }
      t.assets.push_back(m);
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
  // The rule data published for the engine, a rolling latest release, from three sources each: no
  // digest can be pinned for it; the size floor and the sanity check stand guard.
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
  // Its engine is the stand-in engine of the build tree: that executable stands for the published
  // release executable of both engines on this machine, so that its TUN copy can be installed.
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
