// test-label: engine
// Download and install of an engine from loopback servers of the test: the pinned digest checked
// (one changed byte refused, nothing installed), the install's record of the executable's digest,
// both archive kinds unpacked, the executable-size floor, a stalled server ended at the deadline,
// the install command's refusals and notices; the shipped table's published digests; the geo data,
// a rolling release over HTTPS with its size floor and sanity check, a digest checked where given.
#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "app/engine/control.h"
#include "app/engine/digest.h"
#include "app/engine/download.h"
#include "app/engine/spawn.h"
#include "app/engine/test_support.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/profiles/test_server.h"
#include "standins/engine/testing/http_server.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;

namespace {

// The tests' loopback HTTP server with a reply per path: a status and a body, or a stall after
// half the body; any other path gets a 404 page.
class Server {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  std::string base() const { return server_.url(); }
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target());
    return out;
  }

 private:
  velmoran::standin::test::Answer answer(const velmoran::standin::test::HttpRequest& req) {
    namespace reply = velmoran::standin::test::engine_reply;
    std::lock_guard lock(mu_);
    auto it = replies_.find(req.target());
    if (it == replies_.end()) return reply::page(404, "Not Found\n");
    const Reply& r = it->second;
    const std::string whole = reply::raw(r.status, {"Content-Type: application/octet-stream"}, r.body);
    if (!r.stall) return whole;
    velmoran::standin::test::Answer half(whole.substr(0, whole.size() - r.body.size() + r.body.size() / 2));
    half.hang = true;  // the rest never comes
    return half;
  }
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  velmoran::standin::test::LoopbackHttpServer server_{
      [this](const velmoran::standin::test::HttpRequest& r) { return answer(r); }};
};

// An executable of exactly `size` bytes that prints its version line.
std::string engine_script(const std::string& version_line, std::size_t size) {
  std::string s = "#!/bin/sh\necho '" + version_line + "'\nexit 0\n#";
  s.resize(size, '#');
  return s;
}

std::string gzip(const std::string& data, const fs::path& scratch) {
  gzFile g = gzopen(scratch.c_str(), "wb");
  gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
  gzclose(g);
  return read_text(scratch);
}

std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& scratch) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, scratch.c_str());
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return read_text(scratch);
}

class Download : public ::testing::Test, public EngineFixture {
 protected:
  Download() { velmoran::app::set_message_language("en"); }
  ~Download() override { velmoran::app::set_message_language("zh"); }

  // Pins the archive of the engine and serves it on both sources (the mirror as told).
  void publish(const std::string& engine_name, const std::string& archive, int mirror_status = 200,
               std::optional<std::string> pinned = std::nullopt) {
    ReleaseTable t = platform_release_table();
    t.mihomo_bases = {server.base() + "/mirror", server.base() + "/upstream"};
    t.singbox_bases = {server.base() + "/mirror", server.base() + "/upstream"};
    const std::string name = asset_name(t, engine_name, current_os(), current_arch());
    for (auto& a : t.assets)
      if (a.name == name) a.sha256 = pinned.value_or(sha256_hex(archive));
    set_release_table(t);
    const std::string path = "/" + release_path(t, engine_name, current_os(), current_arch());
    server.set("/mirror" + path, {mirror_status, archive, false});
    server.set("/upstream" + path, {200, archive, false});
    mirror_path = "/mirror" + path;
    upstream_path = "/upstream" + path;
  }
  Result<CoreBinaryInfo> install(const std::string& engine_name) {
    return download_core_binary(
        data_dir(), engine_name,
        [&](std::string_view stage, std::string_view detail) {
          stages.push_back(std::string(stage) + " " + std::string(detail));
        },
        clock);
  }
  bool temp_dirs_left() {
    for (auto& e : fs::directory_iterator(data_dir() / "binaries"))
      if (e.path().filename().string().starts_with(".core-install-")) return true;
    return false;
  }

  Server server;
  std::vector<std::string> stages;
  std::string mirror_path, upstream_path;
  const std::string version = "Mihomo Meta v1.19.32 linux amd64 with go1.24.0";
};

TEST_F(Download, AMirrorThatFailsLeadsToTheUpstreamAndTheEngineIsInstalled) {
  fs::remove(engine);
  publish("mihomo", gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz"), 404);
  auto info = install("mihomo");
  ASSERT_TRUE(info) << localized(info.error());
  const fs::path target = data_dir() / "binaries" / "mihomo";
  EXPECT_EQ(info->path, target.string());
  EXPECT_EQ(info->source, "data");
  EXPECT_EQ(info->version, version);
  EXPECT_EQ(info->to_json(), R"({"path":")" + target.string() + R"(","source":"data","version":")" + version + "\"}");
  EXPECT_EQ(fs::file_size(target), kMinEngineExecutableBytes);
  EXPECT_EQ(velmoran::app::test_support::mode_of(target), 0755);
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "downloading " + server.base() + mirror_path, "downloading " + server.base() + upstream_path,
                        "verifying " + server.base() + upstream_path, "done " + target.string()}));
  EXPECT_FALSE(temp_dirs_left());
}

// One changed byte in the archive is refused on both sources with the digest it has and the one
// pinned; nothing is installed and the temporary directories are gone.
TEST_F(Download, AnArchiveWithOneChangedByteIsRefusedOnEverySource) {
  fs::remove(engine);
  const std::string archive = gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz");
  std::string changed = archive;
  changed[changed.size() / 2] ^= 0x01;
  publish("mihomo", changed, 200, sha256_hex(archive));
  auto r = install("mihomo");
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "All download mirrors failed: " + server.base() + upstream_path +
                                      ": SHA-256 mismatch (got " + sha256_hex(changed) + ", want " +
                                      sha256_hex(archive) + ")");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{mirror_path, upstream_path}));
  EXPECT_FALSE(fs::exists(data_dir() / "binaries" / "mihomo"));
  EXPECT_FALSE(fs::exists(installed_digest_path(data_dir() / "binaries" / "mihomo")));
  EXPECT_FALSE(temp_dirs_left());
}

// The install records the digest of what it unpacked from the proven archive, privately, beside
// the executable; a record that is not private or not one digest counts for nothing.
TEST_F(Download, TheInstallRecordsTheUnpackedExecutablesDigest) {
  const std::string exe = engine_script(version, kMinEngineExecutableBytes);
  publish("mihomo", gzip(exe, home.root() / "a.gz"));
  ASSERT_TRUE(install("mihomo"));
  const fs::path target = data_dir() / "binaries" / "mihomo";
  const fs::path record = installed_digest_path(target);
  EXPECT_EQ(record, data_dir() / "binaries" / "mihomo.sha256");
  EXPECT_EQ(read_text(record), sha256_hex(exe) + "\n");
  EXPECT_EQ(velmoran::app::test_support::mode_of(record), 0600);
  EXPECT_EQ(read_installed_digest(target), sha256_hex(exe));
  std::string upper = sha256_hex(exe);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"no line feed", sha256_hex(exe), 0600},
      {"readable by others", sha256_hex(exe) + "\n", 0644},
      {"upper case", upper + "\n", 0600},
      {"two digests", sha256_hex(exe) + "\n" + sha256_hex(exe) + "\n", 0600},
      {"empty", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    write_file(record, c.content, c.mode);
    ::chmod(record.c_str(), c.mode);
    EXPECT_EQ(read_installed_digest(target),
              std::string(c.name) == "no line feed" ? std::optional(sha256_hex(exe)) : std::nullopt);
  }
  // A link in the record's place is not followed.
  fs::remove(record);
  write_file(home.root() / "elsewhere.sha256", sha256_hex(exe) + "\n", 0600);
  fs::create_symlink(home.root() / "elsewhere.sha256", record);
  EXPECT_EQ(read_installed_digest(target), std::nullopt);
}

// A source that sends more than an engine archive may take is cut off, announced or not, before
// the whole of it lands on the disk; the installed engine stays.
TEST_F(Download, AnArchivePastTheLimitIsRefused) {
  const std::string archive = gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz");
  publish("mihomo", archive);
  auto t = release_table();
  t.max_archive_bytes = archive.size() - 1;
  set_release_table(t);
  auto r = install("mihomo");
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()),
            fmt::format("All download mirrors failed: {}{}: Download is larger than the limit of {} bytes",
                        server.base(), upstream_path, archive.size() - 1));
  EXPECT_EQ(read_text(engine), read_text(standin_engine_program()));
  EXPECT_FALSE(temp_dirs_left());
  // At the limit it installs.
  t.max_archive_bytes = archive.size();
  set_release_table(t);
  auto ok = install("mihomo");
  EXPECT_TRUE(ok) << localized(ok.error());
}

TEST_F(Download, TheExecutableMustReachTheSizeFloor) {
  fs::remove(engine);
  publish("mihomo", gzip(engine_script(version, kMinEngineExecutableBytes - 1), home.root() / "a.gz"));
  auto r = install("mihomo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).ends_with(": unpacked binary too small (9999999 bytes)")) << localized(r.error());
  EXPECT_FALSE(fs::exists(data_dir() / "binaries" / "mihomo"));
}

TEST_F(Download, TheSingBoxExecutableIsTakenFromItsTarEntry) {
  const std::string exe = engine_script("sing-box version 1.14.2", kMinEngineExecutableBytes);
  publish("sing-box", tar_gz({{"sing-box-1.14.2-linux-amd64/LICENSE", "text"},
                              {"sing-box-1.14.2-linux-amd64/sing-box.txt", "decoy"},
                              {"sing-box-1.14.2-linux-amd64/sing-box", exe}},
                             home.root() / "a.tar.gz"));
  auto info = install("sing-box");
  ASSERT_TRUE(info) << localized(info.error());
  EXPECT_EQ(read_text(data_dir() / "binaries" / "sing-box"), exe);
  EXPECT_EQ(info->version, "sing-box version 1.14.2");
  // A tar without the executable.
  publish("sing-box", tar_gz({{"dir/sing-box-extra", exe}}, home.root() / "b.tar.gz"));
  auto r = install("sing-box");
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).ends_with(": sing-box binary not found inside tar archive")) << localized(r.error());
}

TEST_F(Download, AStalledServerEndsAtTheDeadline) {
  const std::string archive = gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz");
  publish("mihomo", archive);
  server.set(mirror_path, {200, archive, true});
  server.set(upstream_path, {200, archive, true});
  auto installing = std::async(std::launch::async, [&] { return install("mihomo"); });
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }, 20s));
  EXPECT_EQ(installing.wait_for(300ms), std::future_status::timeout);
  clock.jump(181s);  // the mirror's request ends
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }, 20s));
  clock.jump(181s);  // and the upstream's
  ASSERT_EQ(installing.wait_for(20s), std::future_status::ready);
  auto r = installing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()),
            "All download mirrors failed: " + server.base() + upstream_path + ": operation timed out");
  EXPECT_EQ(read_text(engine), read_text(standin_engine_program()));  // the installed engine is untouched
}

// The table the application ships: every engine archive of the release carries its published
// digest (so each can be installed), the executable whose own digest is published carries it too,
// and the geo data are a rolling release fetched over HTTPS without a digest.
TEST(ReleaseTable, EveryShippedRowCarriesAWellFormedPublishedDigest) {
  const ReleaseTable t = published_release_table();
  const std::vector<std::string> names = {"mihomo-darwin-amd64-v1.19.32.gz",   "sing-box-1.14.2-darwin-amd64.tar.gz",
                                          "mihomo-darwin-arm64-v1.19.32.gz",   "sing-box-1.14.2-darwin-arm64.tar.gz",
                                          "mihomo-windows-amd64-v1.19.32.zip", "sing-box-1.14.2-windows-amd64.zip",
                                          "mihomo-windows-arm64-v1.19.32.zip", "sing-box-1.14.2-windows-arm64.zip",
                                          "mihomo-linux-amd64-v1.19.32.gz",    "sing-box-1.14.2-linux-amd64.tar.gz",
                                          "mihomo-linux-arm64-v1.19.32.gz",    "sing-box-1.14.2-linux-arm64.tar.gz"};
  std::vector<std::string> seen, digests;
  for (const CoreAsset& a : t.assets) {
    SCOPED_TRACE(a.name);
    seen.push_back(a.name);
    ASSERT_TRUE(a.sha256.has_value());
    EXPECT_TRUE(is_sha256_hex(*a.sha256)) << *a.sha256;
    digests.push_back(*a.sha256);
    // The row a download of its platform looks up is the row itself.
    if (a.os != "windows") {
      EXPECT_EQ(asset_name(t, a.engine, a.os, a.arch), a.name);
    }
    EXPECT_EQ(a.tar, a.engine == "sing-box" && a.os != "windows");
    if (a.binary_sha256) {
      EXPECT_TRUE(is_sha256_hex(*a.binary_sha256));
    }
  }
  EXPECT_EQ(seen, names);
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(std::adjacent_find(digests.begin(), digests.end()), digests.end()) << "two rows share a digest";
  // The one published executable digest: mihomo for the platform the application is built for.
  const CoreAsset* mac = find_asset(t, "mihomo-darwin-arm64-v1.19.32.gz");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->binary_sha256, "94a386ec0149080deadd86b1f667363bde3c70f7489dba3258e52c56fc9a6d66");
  EXPECT_EQ(find_asset(t, "sing-box-1.14.2-darwin-arm64.tar.gz")->sha256,
            "925c5382eca8492b0150f868a6db20b18290a38700e621724b3703fd453e032d");
  EXPECT_TRUE(pinned_binary_digest(t, "mihomo", *mac->binary_sha256));
  EXPECT_FALSE(pinned_binary_digest(t, "sing-box", *mac->binary_sha256));
  // The development platform's table downloads the same archives.
  for (const CoreAsset& a : platform_release_table().assets)
    EXPECT_EQ(a.sha256, find_asset(t, a.name)->sha256) << a.name;
  ASSERT_EQ(t.geo.size(), 2u);
  for (const GeoFile& g : t.geo) {
    EXPECT_EQ(g.sha256, std::nullopt) << g.name;
    ASSERT_EQ(g.sources.size(), 3u);
    for (const auto& source : g.sources) {
      EXPECT_TRUE(source.starts_with("https://")) << source;
      EXPECT_TRUE(source.ends_with("/" + g.name)) << source;
    }
  }
  EXPECT_FALSE(t.geo_sources_are_files);
}

// The geo data from loopback HTTPS sources of the test, as the shipped table fetches them: no
// digest, each source in order (a redirect followed), the size floor and the sanity check; the
// optional file's failure is written to the log and the start goes on.
class GeoDownload : public Download {
 protected:
  GeoDownload() {
    namespace ts = velmoran::app::profiles::test_support;
    tls = ts::TestCertificate::make(home.root());
    https = std::make_unique<ts::TestServer>(
        [this](const ts::Request& r) {
          std::lock_guard lock(mu);
          auto it = replies.find(r.target);
          return it == replies.end() ? ts::reply(404, "Not Found\n") : it->second;
        },
        &tls);
  }
  // The shipped table's geo rows, their sources on the test's server (or as given).
  void use_sources(const std::vector<std::string>& geoip, const std::vector<std::string>& geosite) {
    ReleaseTable t = published_release_table();
    t.geo[0].sources = geoip;
    t.geo[1].sources = geosite;
    t.ca_file = tls.cert.string();
    set_release_table(t);
  }
  void serve(const std::string& path, velmoran::app::profiles::test_support::Response r) {
    std::lock_guard lock(mu);
    replies[path] = std::move(r);
  }
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : https->requests()) out.push_back(r.target);
    return out;
  }
  // A geoip.metadb of `size` bytes with the metadata marker `from_end` bytes before its end.
  static std::string metadb(std::size_t size, std::size_t from_end = 1000) {
    std::string s(size, 'g');
    const std::string marker = "\xAB\xCD\xEFMaxMind.com";
    s.replace(size - from_end, marker.size(), marker);
    return s;
  }
  fs::path log() { return runtime() / "core-stdio.log"; }

  velmoran::app::profiles::test_support::TestCertificate tls;
  std::mutex mu;
  std::map<std::string, velmoran::app::profiles::test_support::Response> replies;
  std::unique_ptr<velmoran::app::profiles::test_support::TestServer> https;
};

TEST_F(GeoDownload, AValidFileInstallsWithoutADigestAndTheOptionalOnesFailureIsNotFatal) {
  namespace ts = velmoran::app::profiles::test_support;
  const std::string geoip = metadb(4'000'000);
  serve("/mirror/geoip.metadb", ts::reply(503, "busy"));
  serve("/cdn/geoip.metadb", ts::redirect(302, https->url("/files/geoip.metadb")));
  serve("/files/geoip.metadb", ts::reply(200, geoip));
  use_sources(
      {https->url("/mirror/geoip.metadb"), https->url("/cdn/geoip.metadb"), https->url("/upstream/geoip.metadb")},
      {https->url("/mirror/geosite.dat")});
  auto r = prepare_geo_files(engine, runtime(), std::nullopt, clock);
  ASSERT_TRUE(r) << localized(r.error());
  EXPECT_EQ(read_text(runtime() / "geoip.metadb"), geoip);
  EXPECT_EQ(velmoran::app::test_support::mode_of(runtime() / "geoip.metadb"), 0600);
  EXPECT_FALSE(fs::exists(runtime() / "geosite.dat"));
  EXPECT_EQ(count_lines_with(log(), "[velmoran] Downloaded geoip.metadb (4000000 bytes)"), 1);
  EXPECT_EQ(count_lines_with(log(), "[velmoran] geosite.dat download failed (non-fatal): All sources failed: " +
                                        https->url("/mirror/geosite.dat") + ": HTTP 404"),
            1);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/mirror/geoip.metadb", "/cdn/geoip.metadb", "/files/geoip.metadb",
                                               "/mirror/geosite.dat"}));
  for (const auto& entry : fs::directory_iterator(runtime()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  // A valid file in place is not fetched again.
  ASSERT_TRUE(prepare_geo_files(engine, runtime(), std::nullopt, clock));
  EXPECT_EQ(asked().size(), 5u);  // geosite.dat only
}

// Each source's refusal is the file's last error; none is installed, nothing is left behind, and
// the start fails with the required file's message.
TEST_F(GeoDownload, ShortMalformedOrPlainHttpFilesAreRefused) {
  namespace ts = velmoran::app::profiles::test_support;
  const std::string marker_too_early = metadb(4'000'000, 70'000);
  struct Case {
    const char* name;
    std::string body;
    std::string last_error;  // after "<url>: "
  } cases[] = {
      {"one byte short", metadb(3'999'999), "downloaded file failed sanity check"},
      {"no metadata marker", std::string(4'000'000, 'g'), "downloaded file failed sanity check"},
      {"marker only before the last 64 KiB", marker_too_early, "downloaded file failed sanity check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/geoip.metadb", ts::reply(200, c.body));
    use_sources({https->url("/geoip.metadb")}, {});
    auto r = prepare_geo_files(engine, runtime(), std::nullopt, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), "geoip.metadb: All sources failed: " + https->url("/geoip.metadb") + ": " +
                                        c.last_error +
                                        ". If downloads keep failing, temporarily use a mobile hotspot for the initial "
                                        "download or copy this file from another device into the runtime directory");
    EXPECT_FALSE(fs::exists(runtime() / "geoip.metadb"));
    EXPECT_FALSE(fs::exists(runtime() / "geoip.part"));
  }
  // A plain-HTTP source is never asked, nor followed from an HTTPS source that redirects to one.
  server.set("/geo/geoip.metadb", {200, metadb(4'000'000), false});
  serve("/down", ts::redirect(302, server.base() + "/geo/geoip.metadb"));
  use_sources({server.base() + "/geo/geoip.metadb", https->url("/down")}, {});
  auto r = prepare_geo_files(engine, runtime(), std::nullopt, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("geoip.metadb: All sources failed: " + https->url("/down") + ": "))
      << localized(r.error());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(asked().back(), "/down");
  EXPECT_FALSE(fs::exists(runtime() / "geoip.metadb"));
  // Set in the start's words.
  velmoran::app::set_message_language("zh");
  EXPECT_TRUE(localized(texts::geo_prepare_failed(r.error()))
                  .starts_with("GeoIP 数据库准备失败：geoip.metadb: 所有源均失败："));
  velmoran::app::set_message_language("en");
}

// The development platform's stand-in files carry a digest, and it is still checked.
TEST_F(GeoDownload, ADigestInTheTableIsStillChecked) {
  namespace ts = velmoran::app::profiles::test_support;
  const std::string geoip = metadb(4'000'000);
  serve("/geoip.metadb", ts::reply(200, geoip));
  ReleaseTable t = published_release_table();
  t.geo = {{"geoip.metadb", 4'000'000, true, {https->url("/geoip.metadb")}, std::string(64, '0')}};
  t.ca_file = tls.cert.string();
  set_release_table(t);
  auto refused = prepare_geo_files(engine, runtime(), std::nullopt, clock);
  ASSERT_FALSE(refused);
  EXPECT_NE(localized(refused.error())
                .find(https->url("/geoip.metadb") + ": downloaded file does not match its pinned SHA-256 (" +
                      sha256_hex(geoip) + ")"),
            std::string::npos)
      << localized(refused.error());
  EXPECT_FALSE(fs::exists(runtime() / "geoip.metadb"));
  t.geo[0].sha256 = sha256_hex(geoip);
  set_release_table(t);
  ASSERT_TRUE(prepare_geo_files(engine, runtime(), std::nullopt, clock));
  EXPECT_EQ(read_text(runtime() / "geoip.metadb"), geoip);
  // The platform's own table of this build: its stand-in files, by their digests.
  set_release_table(platform_release_table());
  fs::remove(runtime() / "geoip.metadb");
  ASSERT_TRUE(prepare_geo_files(engine, runtime(), std::nullopt, clock));
  EXPECT_EQ(sha256_hex(read_text(runtime() / "geoip.metadb")), *platform_release_table().geo[0].sha256);
}

struct InstallHost final : CoreCommandHost {
  explicit InstallHost(EngineFixture& f)
      : f(f), cell(core_manager_new("", f.runtime(), f.env())), state(f.data_dir() / "store.json") {}
  bool has_state() override { return true; }
  fs::path data_dir() override { return f.data_dir(); }
  SupervisorCell& managers() override { return cell; }
  velmoran::app::state::ConfigChangeService& changes() override { return state.changes; }
  StatusCallback status_callback() override { return {}; }
  std::optional<std::uint16_t> system_proxy_port() override { return std::nullopt; }
  Result<> suspend_system_proxy_for_tun() override { return {}; }
  void emit_sysproxy_status() override {}
  ConfigRenderer& renderer() override { std::abort(); }
  SupervisorEnv supervisor_env() override { return f.env(); }
  void refresh_status_menu() override {}
  velmoran::app::state::OperationSlot& restart_slot() override { return restart; }
  velmoran::app::state::OperationSlot& download_slot() override { return download; }
  void publish(velmoran::core::notices::Notice n) override {
    std::string line = n.code + ":" + n.description;
    for (auto a : n.actions) line += "+" + std::string(velmoran::core::notices::json_name(a));
    notices.push_back(line);
  }
  void emit(std::string_view event, const std::string& payload) override {
    events.push_back(std::string(event) + payload);
  }
  EngineFixture& f;
  SupervisorCell cell;
  velmoran::app::state::OperationSlot restart, download;
  TestState state;
  std::vector<std::string> notices, events;
};

TEST_F(Download, TheInstallCommandAcceptsBothSpellingsOfSingBoxAndReportsItsStages) {
  InstallHost host(*this);
  EXPECT_EQ(worded(core_install(host, std::string("clash"))), std::unexpected(std::string("unknown engine: clash")));
  EXPECT_TRUE(host.notices.empty());
  {
    const auto busy = host.download.try_acquire();
    ASSERT_TRUE(busy);
    auto r = std::async(std::launch::async, [&] { return core_install(host, std::nullopt); }).get();
    EXPECT_EQ(worded(r), std::unexpected(std::string("Core download is already in progress")));
  }
  EXPECT_TRUE(host.notices.empty());

  const std::string exe = engine_script("sing-box version 1.14.2", kMinEngineExecutableBytes);
  publish("sing-box", tar_gz({{"sing-box", exe}}, home.root() / "a.tar.gz"));
  host.state.edit([](velmoran::core::StoreSchema& s) { s.engine.engine = velmoran::core::EngineKind::Singbox; });
  for (const char* spelling : {"sing-box", "singbox"}) {
    host.notices.clear();
    auto info = core_install(host, std::string(spelling));
    ASSERT_TRUE(info) << spelling << ": " << localized(info.error());
    EXPECT_EQ(info->path, (data_dir() / "binaries" / "sing-box").string());
    EXPECT_EQ(host.notices,
              (std::vector<std::string>{"core.install:preparing", "core.install:downloading", "core.install:verifying",
                                        "core.install:done", "core.installReady:+continueSetup"}));
  }
  EXPECT_EQ(host.events.front(),
            "core://install-progress{\"stage\":\"downloading\",\"detail\":\"" + server.base() + mirror_path + "\"}");
  // The mihomo install while the stored engine is sing-box offers no continuation.
  publish("mihomo", gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz"));
  host.notices.clear();
  ASSERT_TRUE(core_install(host, std::nullopt));
  EXPECT_EQ(host.notices.back(), "core.installReady:");
  // A failure is one error notice with the details and the settings action.
  ReleaseTable gone = release_table();
  gone.mihomo_bases = {server.base() + "/gone"};
  set_release_table(gone);
  host.notices.clear();
  ASSERT_FALSE(core_install(host, std::string("mihomo")));
  EXPECT_EQ(host.notices.back(), "core.installFailed:+settings");
  // The install changes no configuration.
  EXPECT_EQ(host.state.changes.revision(), 0u);
}

}  // namespace
