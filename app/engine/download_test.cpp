// test-label: engine
// Download and install of an engine from loopback servers of the test: the pinned digest checked
// (a wrong one refused, nothing installed), both archive kinds unpacked, the executable-size floor,
// a stalled server ended at the deadline, the install command's refusals and notices, the geo data
// under their pinned digests, and the released table that refuses everything while its digests are
// empty.
#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "app/engine/control.h"
#include "app/engine/digest.h"
#include "app/engine/download.h"
#include "app/engine/spawn.h"
#include "app/engine/test_support.h"
#include "app/settings/language/message_language.h"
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

TEST_F(Download, AWrongDigestIsRefusedOnEverySourceAndNothingIsInstalled) {
  fs::remove(engine);
  const std::string archive = gzip(engine_script(version, kMinEngineExecutableBytes), home.root() / "a.gz");
  const std::string pinned(64, '0');
  publish("mihomo", archive, 200, pinned);
  auto r = install("mihomo");
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "All download mirrors failed: " + server.base() + upstream_path + ": SHA-256 mismatch (got " +
                           sha256_hex(archive) + ", want " + pinned + ")");
  EXPECT_FALSE(fs::exists(data_dir() / "binaries" / "mihomo"));
  EXPECT_FALSE(temp_dirs_left());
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
  EXPECT_EQ(localized(r.error()), fmt::format("All download mirrors failed: {}{}: Download is larger than the limit of {} bytes",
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
  EXPECT_EQ(localized(r.error()), "All download mirrors failed: " + server.base() + upstream_path + ": operation timed out");
  EXPECT_EQ(read_text(engine), read_text(standin_engine_program()));  // the installed engine is untouched
}

TEST_F(Download, ThePublishedTableFetchesNothingWhileItsDigestsAreEmpty) {
  // The released application's table, its sources pointed at the loopback server in case a
  // refusal ever failed.
  ReleaseTable t = published_release_table();
  t.mihomo_bases = t.singbox_bases = {server.base() + "/upstream"};
  for (auto& g : t.geo) g.sources = {server.base() + "/geo/" + g.name};
  set_release_table(t);
  for (const char* engine_name : {"mihomo", "sing-box"}) {
    const std::string archive = engine_script("v", kMinEngineExecutableBytes);
    server.set("/upstream/" + release_path(t, engine_name, current_os(), current_arch()), {200, archive, false});
    auto r = install(engine_name);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), "Refusing download: asset " + asset_name(t, engine_name, current_os(), current_arch()) +
                             " has no pinned SHA-256");
  }
  // The geo data: the required file fails the start, with the refusal in its text.
  auto geo = prepare_geo_files(engine, runtime(), std::nullopt, clock);
  ASSERT_FALSE(geo);
  EXPECT_TRUE(localized(geo.error()).starts_with("geoip.metadb: Refusing download: geoip.metadb has no pinned SHA-256. "))
      << localized(geo.error());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(runtime() / "geoip.metadb"));
  EXPECT_EQ(read_text(engine), read_text(standin_engine_program()));
}

TEST_F(Download, GeoDataIsInstalledOnlyWithItsPinnedDigest) {
  ReleaseTable t = platform_release_table();
  ASSERT_EQ(t.geo.size(), 2u);
  const std::string geoip = read_text(fs::path(t.geo[0].sources.at(0).substr(7)));
  const std::string geosite = read_text(fs::path(t.geo[1].sources.at(0).substr(7)));
  // Served over HTTP: the wrong digest of geoip is refused and nothing is left behind, a geosite
  // that fails is not fatal.
  for (auto& g : t.geo) g.sources = {server.base() + "/geo/" + g.name};
  server.set("/geo/geoip.metadb", {200, geoip, false});
  server.set("/geo/geosite.dat", {200, geosite, false});
  t.geo_sources_are_files = false;
  const std::string pinned = *t.geo[0].sha256;
  t.geo[0].sha256 = std::string(64, '0');
  t.geo[1].sha256.reset();
  set_release_table(t);
  auto refused = prepare_geo_files(engine, runtime(), std::nullopt, clock);
  ASSERT_FALSE(refused);
  EXPECT_NE(
      localized(refused.error()).find(server.base() + "/geo/geoip.metadb: downloaded file does not match its pinned SHA-256 (" +
                           pinned + ")"),
      std::string::npos)
      << localized(refused.error());
  EXPECT_FALSE(fs::exists(runtime() / "geoip.metadb"));
  EXPECT_FALSE(fs::exists(runtime() / "geosite.dat"));
  for (const auto& entry : fs::directory_iterator(runtime()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  // The pinned digest: installed byte for byte (geosite still refused, and left out).
  t.geo[0].sha256 = pinned;
  set_release_table(t);
  ASSERT_TRUE(prepare_geo_files(engine, runtime(), std::nullopt, clock));
  EXPECT_EQ(read_text(runtime() / "geoip.metadb"), geoip);
  EXPECT_FALSE(fs::exists(runtime() / "geosite.dat"));
  EXPECT_EQ(
      count_lines_with(runtime() / "core-stdio.log",
                       "geosite.dat download failed (non-fatal): Refusing download: geosite.dat has no pinned SHA-256"),
      1);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/geo/geoip.metadb", "/geo/geoip.metadb"}));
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
  set_release_table(platform_release_table());
  host.notices.clear();
  ASSERT_FALSE(core_install(host, std::string("mihomo")));
  EXPECT_EQ(host.notices.back(), "core.installFailed:+settings");
  // The install changes no configuration.
  EXPECT_EQ(host.state.changes.revision(), 0u);
}

}  // namespace
