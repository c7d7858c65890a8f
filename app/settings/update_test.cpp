// test-label: update
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/platform/log/log.h"
#include "app/profiles/test_server.h"
#include "app/language/message_language.h"
#include "app/state/recording_events.h"
#include "app/settings/minisign.h"
#include "app/settings/test_support.h"
#include "app/settings/update.h"
#include "core/fs/fault.h"

namespace velmoran::app::settings {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Polls until `pred` holds; false when it never did within the generous limit (a loaded machine).
bool wait_for(const std::function<bool()>& pred) {
  // At most 1500 polls of 20 ms, about 30 seconds, plus a last look after the final sleep.
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string b64(std::string_view s) {
  // The length macro counts the terminating zero that sodium writes, so the buffer has room for it
  // and the resize below cuts it off.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0",
                           "2.0.0"};
  // Neighbours are enough, since the order is transitive. The list covers the less obvious rules:
  // a pre-release is lower than its release, a shorter identifier list is lower than its
  // extension, a number is lower than a word, and numbers compare by value, so beta.2 comes before
  // beta.11 and 1.2.0 before 1.10.0.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  // Build metadata takes no part in precedence, so the two are equal.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0")), 0);
  // The refused forms include missing or extra parts, leading zeros in the core and in a numeric
  // pre-release identifier, an empty pre-release, and a "v" prefix.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.x", "1..0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

class Minisign : public ::testing::Test {
 protected:
  // Declared before the keys, which are made in this directory; members are initialised in
  // declaration order.
  TempDir dir;
  MinisignKeys keys{dir.path};
  MinisignPublicKey key() { return *parse_minisign_public_key(keys.pub_text); }
};

TEST_F(Minisign, AcceptsWhatTheReferenceToolSignsInBothFormsAndRefusesEveryAlteredByte) {
  // Holds bytes outside printable text, so a verifier that treated the data as text would be
  // noticed.
  const std::string data = "archive bytes \x01\x02\xff the end";
  write_file(dir.path / "a.bin", data);
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(dir.path / "a.bin", "version:1.2.3 file:a.bin", legacy);
    auto ok = minisign_verify(data, sig, key());
    ASSERT_TRUE(ok) << localized(ok.error());
    // On success the verifier answers the trusted comment; the signed version travels in it.
    EXPECT_EQ(*ok, "version:1.2.3 file:a.bin");
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::string altered = data;
      // Flipping the lowest bit changes every byte value, whatever it was.
      altered[i] ^= 0x01;
      EXPECT_FALSE(minisign_verify(altered, sig, key())) << "byte " << i;
    }
    // Data that merely continues past what was signed must fail too, not just data changed in
    // place.
    EXPECT_FALSE(minisign_verify(data + "x", sig, key()));
    // The trusted comment is bound by the global signature.
    std::string forged = sig;
    // Both strings have 13 characters, so the file keeps its layout and only the comment's text
    // differs.
    forged.replace(forged.find("version:1.2.3"), 13, "version:9.9.9");
    EXPECT_FALSE(minisign_verify(data, forged, key()));
  }
}

TEST_F(Minisign, RefusesAnotherKeyAndMalformedFiles) {
  write_file(dir.path / "a.bin", "x");
  const std::string sig = keys.sign(dir.path / "a.bin", "version:1.0.0");
  MinisignKeys other(dir.path, "other");
  // Signature and key are both well formed here; they just do not belong together, which has its
  // own message.
  auto r = minisign_verify("x", sig, *parse_minisign_public_key(other.pub_text));
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "the signature was made with another key");
  EXPECT_FALSE(minisign_verify("x", "garbage", key()));
  // Half a signature file, as a cut-off transfer would leave it.
  EXPECT_FALSE(minisign_verify("x", sig.substr(0, sig.size() / 2), key()));
  // "AAAA" decodes to three bytes, far short of a public key, though the two lines have the right
  // shape.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n"));
  // The packaged setting is the base64 of the whole key file, its comment line included, not of
  // the key line alone.
  EXPECT_TRUE(decode_packaged_public_key(b64(keys.pub_text)));
}

// The host as the tests see it: events, notices, restarts and exits recorded.
struct FakeHost final : UpdateHost {
  state::RecordingEvents recorded;
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::pair<bool, bool>> switches;
  fs::path exe, data;
  Result<> handoff;
  Result<> exit_result;
  int exits = 0, restarts = 0;
  std::function<void()> on_exit;

  state::Events& events() override { return recorded; }
  std::optional<std::uint16_t> engine_proxy_port() override { return proxy_port; }
  std::optional<std::pair<bool, bool>> update_switches() override { return switches; }
  Result<fs::path> executable_path() override { return exe; }
  fs::path data_dir() override { return data; }
  Result<> check_handoff() override { return handoff; }
  Result<> request_exit_for_update() override {
    // Counted before the answer is given, so exits tells how often the exit was requested,
    // including requests that fail.
    ++exits;
    if (on_exit) on_exit();
    return exit_result;
  }
  void request_restart() override { ++restarts; }
  // The notice codes in the order they were published, for comparing a whole run at once.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (auto& n : recorded.notices()) out.push_back(n.code);
    return out;
  }
};

// An installed tree, a data directory, a key pair, a loopback server with the manifest, and a
// signed archive of the next version.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare error texts word for word, so each one starts in English, whatever
    // language the previous test left.
    set_message_language("en");
    // The slots are process-wide and would carry an offer or archive from one test into the next.
    reset_update_slots_for_test();
    install = dir.path / "opt" / "velmoran";
    // A shell script that prints its version stands for the application: it passes the executable
    // checks and can be run to show which version is installed.
    write_file(install / "velmoran", "#!/bin/sh\necho 0.15.8\n");
    // check_executable wants an execute bit, which a freshly written file need not have.
    fs::permissions(install / "velmoran", fs::perms::owner_all);
    write_file(install / "share" / "data.txt", "old data");
    host.exe = install / "velmoran";
    host.data = dir.path / "data";
    fs::create_directories(host.data);
    fs::permissions(host.data, fs::perms::owner_all);
    set_up_updater();
  }
  // The host slot points at this fixture's own member, so it has to be cleared before the fixture
  // is destroyed.
  void TearDown() override { reset_update_slots_for_test(); }
  // The updater of these tests: the manifest at the loopback server, the archive at the HTTPS one.
  void set_up_updater(std::chrono::milliseconds limit = 2s) {
    // The public key goes in as packaged, base64 around the key file, and the test certificate is
    // the only trust root, so the archive server's HTTPS is accepted. The installed version is
    // 0.15.8; the tests offer versions around it.
    install_update_host(
        &host,
        UpdaterSetup{
            {server.url("/latest.json")}, b64(keys.pub_text), "0.15.8", "linux-x86_64", limit, certificate.cert});
  }
  // The HTTPS server's reply to `path`.
  void route_archive(const std::string& path, profiles::test_support::Response reply) {
    // The server's handler reads the routes under the same lock, as a request may arrive while a
    // test sets one.
    std::lock_guard lock(archive_mu);
    archive_routes[path] = std::move(reply);
  }
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                       std::optional<std::uint64_t> size = std::nullopt) {
    // Doubled braces are fmt's escape for single ones. The size key, with its leading comma,
    // appears only when a size is given, so the manifest stays valid JSON either way.
    return fmt::format(
        R"({{"version":"{}","notes":"n","pub_date":"2026-12-01T12:00:00Z","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"{}}}}}}})",
        version, url, b64(signature), size ? fmt::format(R"(,"size":{})", *size) : "");
  }

  // A gzip'ed tar of a tree holding the given files (path -> content; executables by name).
  std::string make_archive(const std::map<std::string, std::string>& files) {
    const fs::path tree = dir.path / "tree";
    // Files of an earlier archive would otherwise be packed again, and a case about a missing
    // module would find it in the tree.
    fs::remove_all(tree);
    for (auto& [p, c] : files) {
      write_file(tree / p, c);
      // Only the application's own file gets execute rights; tar records them, and the install
      // checks for them after the swap.
      if (p == "velmoran") fs::permissions(tree / p, fs::perms::owner_all);
    }
    const fs::path out = dir.path / "update.tar.gz";
    // Packed from inside the tree, so the names in the archive are relative to it.
    auto r = platform::run_process({"/bin/tar", {"-czf", out.string(), "-C", tree.string(), "."}}, 30s);
    EXPECT_TRUE(r && r->success());
    return read_file(out);
  }
  std::string sign(const std::string& bytes, const std::string& trusted) {
    // The signing helper works on a file. The trusted comment is the caller's choice, so a test
    // can sign one version and announce another.
    write_file(dir.path / "signed.bin", bytes);
    return keys.sign(dir.path / "signed.bin", trusted);
  }
  void serve(const std::string& version, const std::string& archive, const std::string& signature,
             std::optional<profiles::test_support::Response> archive_reply = std::nullopt,
             std::optional<std::uint64_t> size = std::nullopt) {
    // The manifest goes to the plain loopback server and the archive to the HTTPS one. A custom
    // reply lets a test serve something other than the signed archive, and a size ends up in the
    // manifest.
    server.route("/latest.json", http(manifest(version, archive_server.url("/a.tar.gz"), signature, size)));
    route_archive("/a.tar.gz", archive_reply ? *archive_reply : profiles::test_support::reply(200, archive));
  }
  std::string good_archive() {
    // Holds the executable and the three modules the install insists on; leaving one out is what
    // the refusal cases do.
    return make_archive({{"velmoran", "#!/bin/sh\necho 0.16.0\n"},
                         {"velmoran-desktop.so", "window module"},
                         {"velmoran-tray.so", "status item module"},
                         {"velmoran-script.so", "script module"},
                         {"share/data.txt", "new data"}});
  }
  // Looks at the executable and at a data file, so a tree replaced only in part would show as
  // well.
  void expect_old_version_intact() {
    EXPECT_EQ(read_file(install / "velmoran"), "#!/bin/sh\necho 0.15.8\n");
    EXPECT_EQ(read_file(install / "share" / "data.txt"), "old data");
  }

  // First, because the keys and the certificate below are created in it.
  TempDir dir;
  MinisignKeys keys{dir.path};
  LoopbackServer server;
  profiles::test_support::TestCertificate certificate = profiles::test_support::TestCertificate::make(dir.path);
  // This mutex and the routes are declared before the server whose handler uses them, so they are
  // destroyed after it.
  std::mutex archive_mu;
  std::map<std::string, profiles::test_support::Response> archive_routes;
  profiles::test_support::TestServer archive_server{
      [this](const profiles::test_support::Request& r) {
        std::lock_guard lock(archive_mu);
        const auto it = archive_routes.find(r.target);
        // A target without a route answers 404. The lookup uses the whole target, query included.
        return it == archive_routes.end() ? profiles::test_support::reply(404, "") : it->second;
      },
      &certificate};
  FakeHost host;
  fs::path install;
};

TEST_F(Updates, AGoodUpdateIsFoundDownloadedInstalledAndRestartedInto) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));

  auto found = check_for_update(false, true);
  ASSERT_TRUE(found) << localized(found.error());
  // found is a Result around an optional, so this compares the optional inside with the version.
  EXPECT_EQ(*found, "0.16.0");
  EXPECT_EQ(update_state_json(read_update_state()),
            R"({"version":"0.16.0","notes":"n","downloaded":false,"progress":null})");
  ASSERT_TRUE(download_pending_update());
  EXPECT_EQ(update_state_json(read_update_state()),
            R"({"version":"0.16.0","notes":"n","downloaded":true,"progress":null})");
  // update.download appears twice: once when the download starts and once from its first chunk.
  // Further chunks that arrive within 250 ms add no notice, so a short local transfer leaves
  // exactly these five.
  EXPECT_EQ(host.codes(), (std::vector<std::string>{"update.available", "update.download", "update.download",
                                                    "update.verifying", "update.ready"}));
  // A progress event carried the received and the announced size.
  const std::string progress = fmt::format("[{},{}]", archive.size(), archive.size());
  // Searches all events instead of the last one, because the final state event has its progress
  // cleared again.
  EXPECT_TRUE(std::ranges::any_of(host.recorded.emitted(),
                                  [&](auto& e) { return e.second.find(progress) != std::string::npos; }));

  auto installed = update_install();
  ASSERT_TRUE(installed) << localized(installed.error());
  EXPECT_EQ(host.exits, 1);
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(read_file(install / "share" / "data.txt"), "new data");
  // Running the installed file shows more than its content would: it also kept its execute rights
  // through archive and swap.
  auto ran = platform::run_process({install / "velmoran", {}}, 10s);
  ASSERT_TRUE(ran && ran->success());
  EXPECT_EQ(ran->out, "0.16.0\n");
  // The backup went once the exit was under way; the staging never outlives the command.
  EXPECT_TRUE(fs::is_empty(host.data / "update-backups"));
  // The directory above the install holds the tree and nothing else, so no staging or restore
  // directory was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install.parent_path()), {}), 1);
}

TEST_F(Updates, RefusedUpdatesLeaveTheOldVersionIntact) {
  const std::string archive = good_archive();
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string trusted;
    bool tamper;
    bool truncate;
    std::string expected;  // part of the download's error, or empty: no update offered
  };
  // The cases differ in where the refusal happens. A version that is not higher than 0.15.8 is not
  // offered at all, while the others are offered and fail in the download. The replay case has a
  // valid signature, but its trusted comment names 0.15.0 where the manifest says 0.16.0.
  const Case cases[] = {
      {"bad signature", "0.16.0", "version:0.16.0", true, false, "the signature does not match the update"},
      {"downgrade", "0.15.7", "version:0.15.7", false, false, ""},
      {"same version", "0.15.8", "version:0.15.8", false, false, ""},
      {"old archive replayed under a new number", "0.16.0", "version:0.15.0", false, false,
       "the signed update is not version 0.16.0"},
      {"truncated download", "0.16.0", "version:0.16.0", false, true, "error sending request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without an offer or archive; the reset also forgets the host, so it is
    // installed again.
    reset_update_slots_for_test();
    set_up_updater();
    std::string served = archive;
    const std::string sig = sign(archive, c.trusted);
    // Changed after signing, by one bit in the middle, so the length still fits and just the
    // signature can tell.
    if (c.tamper) served[served.size() / 2] ^= 0x10;
    std::optional<profiles::test_support::Response> reply;
    if (c.truncate) {
      reply = profiles::test_support::reply(200, served);
      // The reply is built for the full archive and its body cut afterwards, so the connection
      // ends before the announced length has arrived.
      reply->body.resize(served.size() / 2);
    }
    serve(c.manifest_version, served, sig, reply);
    auto found = check_for_update(false, false);
    ASSERT_TRUE(found) << localized(found.error());
    if (c.expected.empty()) {
      // The check itself succeeded; the empty optional and the missing state show that nothing was
      // offered.
      EXPECT_FALSE(*found);
      EXPECT_FALSE(read_update_state());
      continue;
    }
    auto d = download_pending_update();
    ASSERT_FALSE(d);
    EXPECT_NE(localized(d.error()).find(c.expected), std::string::npos) << localized(d.error());
    EXPECT_FALSE(downloaded_update_present());
    EXPECT_EQ(host.codes().back(), "update.failed");
    // The user reads in the notice the same text the caller gets as the error.
    EXPECT_EQ(host.recorded.notices().back().details, localized(d.error()));
    auto s = read_update_state();
    ASSERT_TRUE(s);
    // The offer survives a failed download, so it can be tried again, but neither as downloaded
    // nor with a stale progress.
    EXPECT_FALSE(s->downloaded);
    EXPECT_FALSE(s->progress);
    // With the downloaded slot empty the install stops before it touches the disk.
    auto i = update_install();
    ASSERT_FALSE(i);
    EXPECT_EQ(localized(i.error()), "Update has not been downloaded yet");
    expect_old_version_intact();
  }
}

// What the unsigned manifest may not make the updater do: read without end, fetch the archive
// over a connection anyone on the path can change, or download past the size it states.
TEST_F(Updates, TheManifestAndTheArchiveAreBounded) {
  const std::string archive = good_archive();
  const std::string sig = sign(archive, "version:0.16.0");
  // As many spaces as the limit allows bytes, so together with the manifest the limit is exceeded.
  // White space after the value keeps the JSON valid, which leaves the size as the reason for the
  // refusal.
  const std::string padding(kManifestCap, ' ');
  const std::string big = manifest("0.16.0", archive_server.url("/a.tar.gz"), sig) + padding;
  std::string sized_as_text = manifest("0.16.0", archive_server.url("/a.tar.gz"), sig, 12);
  // The text "size":12 is nine characters long; it becomes a string value with the same digits.
  sized_as_text.replace(sized_as_text.find(R"("size":12)"), 9, R"("size":"12")");
  struct CheckCase {
    const char* name;
    Reply reply;
    std::string expected;
  };
  // The first two cases send the same body with and without an announced length, so the limit has
  // to hold both for the header and while reading.
  const CheckCase checks[] = {
      {"a manifest past 1 MiB, announced", http(big), "the update manifest is larger than 1 MiB"},
      {"a manifest past 1 MiB, not announced", http(big, "200 OK", false), "the update manifest is larger than 1 MiB"},
      {"an archive over plain HTTP", http(manifest("0.16.0", server.url("/a.tar.gz"), sig)),
       "the update manifest names an archive that is not served over https"},
      {"a size that is no byte count", http(sized_as_text), "the update manifest's platform entry is not valid"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    server.route("/latest.json", c.reply);
    auto r = check_for_update(false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), c.expected);
    // A refused manifest publishes nothing, which is also why these cases need no reset between
    // them.
    EXPECT_FALSE(read_update_state());
  }

  struct DownloadCase {
    const char* name;
    std::optional<std::uint64_t> size;
    bool announce;
    std::string expected;  // empty: downloaded
  };
  // The manifest's size is exact: one byte less or more than the archive is refused, even though
  // the signature fits. Without an announced length the excess can only be noticed while the bytes
  // arrive.
  const DownloadCase downloads[] = {
      {"the stated size", archive.size(), true, ""},
      {"past the stated size, announced", archive.size() - 1, true,
       fmt::format("the update is larger than the {} bytes its manifest states", archive.size() - 1)},
      {"past the stated size, not announced", archive.size() - 1, false,
       fmt::format("the update is larger than the {} bytes its manifest states", archive.size() - 1)},
      {"short of the stated size", archive.size() + 1, true,
       fmt::format("the update holds {} bytes where its manifest states {}", archive.size(), archive.size() + 1)},
  };
  for (const auto& c : downloads) {
    SCOPED_TRACE(c.name);
    reset_update_slots_for_test();
    set_up_updater();
    profiles::test_support::Response reply = profiles::test_support::reply(200, archive);
    // A head without a content length: the closing of the connection marks the end of the body.
    if (!c.announce) reply.head = "HTTP/1.1 200 X\r\nConnection: close";
    serve("0.16.0", archive, sig, reply, c.size);
    ASSERT_TRUE(check_for_update(false, false));
    auto d = download_pending_update();
    // One comparison for both outcomes, as a successful download gives the empty text that its
    // case expects.
    EXPECT_EQ(d ? "" : localized(d.error()), c.expected);
    EXPECT_EQ(downloaded_update_present(), c.expected.empty());
  }
}

// The archive goes to an unnamed file of the owner alone in the data directory, not into memory;
// the install reads it from there.
TEST_F(Updates, TheArchiveIsKeptInAPrivateFileOfTheDataDirectory) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  ASSERT_TRUE(download_pending_update());
  int found = 0;
  // Each entry here is a link to one of the process's open files, which is the way to find a file
  // that has no name in a directory.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec).string();
    // Some descriptors may be gone by the time they are read, such as the one of the listing
    // itself; others do not belong to the data directory.
    if (ec || !target.starts_with(host.data.string())) continue;
    struct stat st{};
    // Following the entry reaches the open file even though its path no longer exists, so size,
    // mode and link count can be read.
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), archive.size());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << target;  // no name anyone could open
    ++found;
  }
  EXPECT_EQ(found, 1);
  // Exactly one open file, yet the directory lists nothing: the archive is reachable through its
  // descriptor alone.
  EXPECT_TRUE(fs::is_empty(host.data));
  ASSERT_TRUE(update_install());
  EXPECT_EQ(read_file(install / "share" / "data.txt"), "new data");
}

TEST_F(Updates, AFailingSwapIsRefusedWithTheOldVersionIntactAndNoBackupLeft) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  ASSERT_TRUE(download_pending_update());
  core::fs::ScopedFsFaults faults;
  // The rename onto the install path fails with EXDEV as if it crossed file systems, without
  // needing a second one.
  faults.arm({core::fs::FsOp::Rename, EXDEV, install});
  auto r = update_install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("Update did not complete: Could not put the update in place: "));
  // This ending belongs to the branch that finds the executable's device and inode unchanged, so
  // nothing had to be restored.
  EXPECT_TRUE(localized(r.error()).ends_with("; the original app can still be opened from its original location"))
      << localized(r.error());
  EXPECT_EQ(host.exits, 0);
  EXPECT_EQ(host.restarts, 0);
  expect_old_version_intact();
  // The original is still in place, so the complete backup made before the attempt is removed
  // again.
  EXPECT_TRUE(fs::is_empty(host.data / "update-backups"));
}

TEST_F(Updates, AnUpdateWithoutTheExecutableOrTheWindowModuleIsRefusedBeforeTheSwap) {
  const std::string executable = "#!/bin/sh\necho 0.16.0\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* language;
    std::string expected;
  };
  // Check and download succeed in all cases, as the archives are properly signed; the install is
  // what looks at their content. A module counts only as a regular file directly in the tree's
  // root, so one in lib/ or a directory of that name is as good as missing.
  const Case cases[] = {
      {"no executable",
       {{"velmoran-desktop.so", "m"}, {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the application's executable"},
      {"no window module",
       {{"velmoran", executable}, {"velmoran-tray.so", "m"}, {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the window module velmoran-desktop.so; the application could not open its window"},
      {"no window module (Chinese)",
       {{"velmoran", executable}, {"share/data.txt", "new data"}},
       "zh",
       "更新包缺少窗口模块 velmoran-desktop.so，安装后应用将无法打开窗口"},
      {"window module elsewhere in the tree",
       {{"velmoran", executable}, {"lib/velmoran-desktop.so", "m"}, {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the window module velmoran-desktop.so"},
      {"window module is a directory",
       {{"velmoran", executable}, {"velmoran-desktop.so/x", "m"}, {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the window module velmoran-desktop.so"},
      {"no status menu module",
       {{"velmoran", executable}, {"velmoran-desktop.so", "m"}, {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the status menu module velmoran-tray.so; the status menu could not be shown"},
      {"no status menu module (Chinese)",
       {{"velmoran", executable}, {"velmoran-desktop.so", "m"}},
       "zh",
       "更新包缺少状态菜单模块 velmoran-tray.so，安装后状态菜单将无法显示"},
      {"no script module",
       {{"velmoran", executable},
        {"velmoran-desktop.so", "m"},
        {"velmoran-tray.so", "m"},
        {"share/data.txt", "new data"}},
       "en",
       "The update does not hold the script module velmoran-script.so; override scripts could not run"},
      {"no script module (Chinese)",
       {{"velmoran", executable}, {"velmoran-desktop.so", "m"}, {"velmoran-tray.so", "m"}},
       "zh",
       "更新包缺少脚本模块 velmoran-script.so，安装后覆写脚本将无法运行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_update_slots_for_test();
    set_up_updater();
    // Set after the host and before the install. Errors are kept as messages and worded by
    // localized, so the language in force at that call decides.
    set_message_language(c.language);
    const std::string archive = make_archive(c.files);
    serve("0.16.0", archive, sign(archive, "version:0.16.0"));
    ASSERT_TRUE(check_for_update(false, false));
    ASSERT_TRUE(download_pending_update());
    auto r = update_install();
    ASSERT_FALSE(r);
    // Worded where it leaves: here, in the case's language.
    const std::string said = localized(r.error());
    // Put back before the checks, so a failing one does not leave the next case in the other
    // language.
    set_message_language("en");
    // Looks for a part of the text, because the install wraps the reason in its own sentence.
    EXPECT_NE(said.find(c.expected), std::string::npos) << said;
    EXPECT_EQ(host.exits, 0);
    expect_old_version_intact();
    // The old tree has no such file, so finding one would mean that parts of the new tree got in.
    EXPECT_FALSE(fs::exists(install / "velmoran-desktop.so"));
    EXPECT_TRUE(fs::is_empty(host.data / "update-backups"));
    // The unpacked tree went with its staging directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.parent_path()), {}), 1);
  }
}

TEST_F(Updates, TheHandoffIsCheckedFirstAndAFailedExitKeepsTheBackup) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  ASSERT_TRUE(download_pending_update());

  host.handoff = fail(core::Message::verbatim("core is busy; retry shortly"));
  auto r = update_install();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "core is busy; retry shortly");
  EXPECT_EQ(host.exits, 0);
  expect_old_version_intact();
  // Not even the directory for backups exists: the handoff is asked about before
  // install_with_backup creates it.
  EXPECT_FALSE(fs::exists(host.data / "update-backups"));

  host.handoff = {};
  host.exit_result = fail(core::Message::verbatim("Application is already preparing to exit"));
  // The archive and the pending record are still in their slots after the refused attempt, so the
  // install can be repeated without a new download.
  r = update_install();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Application is already preparing to exit");
  // The restart is requested only after an accepted exit.
  EXPECT_EQ(host.restarts, 0);
  // The new version is in place; the backup of the old one stays for the way back.
  EXPECT_EQ(read_file(install / "share" / "data.txt"), "new data");
  // One backup under a random name, holding the tree under its original directory name.
  ASSERT_EQ(std::distance(fs::directory_iterator(host.data / "update-backups"), {}), 1);
  const fs::path backup = fs::directory_iterator(host.data / "update-backups")->path();
  EXPECT_EQ(read_file(backup / "velmoran" / "share" / "data.txt"), "old data");
}

// An executable run from the folder it was built in is no installed copy: the update is refused
// before anything is copied, whatever marks the folder as a build.
TEST_F(Updates, AnExecutableRunFromItsBuildFolderIsNotUpdated) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  ASSERT_TRUE(download_pending_update());
  struct Case {
    const char* name;
    fs::path marker;
    fs::path folder;
    const char* language;
  };
  // Markers beside the executable report the install directory itself, while a cache further up
  // reports the directory that holds it.
  const Case cases[] = {
      {"the build system's folder beside the executable", install / "CMakeFiles" / "x", install, "en"},
      {"the build's cache above it", install.parent_path() / "CMakeCache.txt", install.parent_path(), "en"},
      {"in Chinese", install / "cmake_install.cmake", install, "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are empty: their presence is what counts, not their content.
    write_file(c.marker, "");
    set_message_language(c.language);
    auto r = update_install();
    const std::string said = r ? "" : localized(r.error());
    set_message_language("en");
    fs::remove_all(c.marker);
    // The first case leaves its CMakeFiles directory behind, which would be a marker by itself. In
    // the other cases there is nothing to remove, and that is no error.
    fs::remove(install / "CMakeFiles");
    ASSERT_FALSE(r);
    EXPECT_EQ(said,
              std::string(c.language) == "en"
                  ? fmt::format("Velmoran runs from the build folder {}, not from an installed copy; "
                                "update canceled",
                                c.folder.string())
                  : fmt::format("Velmoran 正从构建目录 {} 运行，而非安装目录，未开始安装更新", c.folder.string()));
    EXPECT_EQ(host.exits, 0);
    expect_old_version_intact();
    // The build folder is recognised before the backup directory is made.
    EXPECT_FALSE(fs::exists(host.data / "update-backups"));
  }
  // Without a build's marks the same tree updates.
  ASSERT_TRUE(update_install());
  EXPECT_EQ(read_file(install / "share" / "data.txt"), "new data");
}

TEST_F(Updates, TheRestorePutsTheBackupBackOrRefusesAnOccupiedPath) {
  // The backup has the layout install_with_backup leaves: the tree under its own name inside a
  // directory.
  const fs::path backup = dir.path / "backup" / "velmoran";
  write_file(backup / "velmoran", "#!/bin/sh\necho 0.15.8\n");
  fs::permissions(backup / "velmoran", fs::perms::owner_all);
  write_file(backup / "share" / "data.txt", "old data");

  // A broken new tree is swapped out and discarded.
  fs::remove_all(install);
  // A tree without its executable. It is still a directory, so the restore exchanges the two
  // trees.
  write_file(install / "share" / "data.txt", "broken");
  ASSERT_TRUE(restore_previous_app(backup, install, "velmoran"));
  expect_old_version_intact();
  // A vanished tree: the backup moves in.
  fs::remove_all(install);
  // The same backup serves a second time, because the restore copies it and does not move it.
  ASSERT_TRUE(restore_previous_app(backup, install, "velmoran"));
  expect_old_version_intact();
  // A file where the tree was: refused.
  fs::remove_all(install);
  write_file(install, "a file");
  auto r = restore_previous_app(backup, install, "velmoran");
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Original install path is occupied by another file");
  // One entry, the occupying file: the temporary directory with the copied tree was removed on the
  // way out.
  EXPECT_EQ(std::distance(fs::directory_iterator(install.parent_path()), {}), 1);
}

TEST_F(Updates, ProgressGoesOnlyToTheStateOfTheVersionBeingDownloaded) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  // A check that found another version while the download ran has replaced the state.
  publish_update_state(UpdateState{"0.17.0", std::nullopt, false, std::nullopt});
  // Events before this point belong to the check and to the state set by hand.
  const std::size_t before = host.recorded.emitted().size();
  ASSERT_TRUE(download_pending_update());
  // Not marked as downloaded either, though the download succeeded: the archive belongs to another
  // version than the one shown.
  EXPECT_EQ(*read_update_state(), (UpdateState{"0.17.0", std::nullopt, false, std::nullopt}));
  const auto emitted = host.recorded.emitted();
  for (std::size_t i = before; i < emitted.size(); ++i)
    EXPECT_EQ(emitted[i].second.find("\"progress\":["), std::string::npos) << emitted[i].second;
}

TEST_F(Updates, DownloadWithoutAPendingUpdateFailsWithItsNotices) {
  auto r = download_pending_update();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "No pending update to download");
  set_message_language("zh");
  // The same failure again, which also shows that the first attempt released the flag for a
  // running download.
  EXPECT_EQ(localized(download_pending_update().error()), "没有待下载的更新");
  EXPECT_EQ(host.codes(),
            (std::vector<std::string>{"update.download", "update.failed", "update.download", "update.failed"}));
  EXPECT_EQ(host.recorded.notices()[1].details, "No pending update to download");
  // Index 1 is the failure notice of the first attempt, after its starting one.
  EXPECT_EQ(host.recorded.notices()[1].actions,
            (std::vector{core::notices::NoticeAction::RetryDownload, core::notices::NoticeAction::Settings}));
  // There was no state to change, so the page got no state event; notices are recorded separately.
  EXPECT_TRUE(host.recorded.emitted().empty());
}

TEST_F(Updates, ACheckThatTakesTooLongAnswersTheTimeoutAndChangesNothing) {
  // An offer already downloaded, so a check that wrongly cleared or replaced the state would be
  // seen.
  publish_update_state(UpdateState{"0.16.0", std::nullopt, true, std::nullopt});
  server.route("/latest.json", Reply{"", true});
  // Shortens the limit from two seconds so that the test does not have to wait that long.
  set_up_updater(300ms);
  auto r = check_for_update(false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "UPDATE_CHECK_TIMEOUT");
  EXPECT_TRUE(read_update_state()->downloaded);
  // The notice was asked for, but it belongs to a version found and not to a failed check.
  EXPECT_TRUE(host.codes().empty());
}

// The time limit is the whole check's: an endpoint that fails late leaves the next one only what is
// left of it, and none once it is spent. The first endpoint's answer takes `spent` of the check's
// clock; the second would offer the update.
TEST_F(Updates, TheTimeLimitCoversEveryEndpointTheCheckAsks) {
  const std::string offer = manifest("0.16.0", archive_server.url("/a.tar.gz"), "sig");
  for (const bool spent_all : {true, false}) {
    SCOPED_TRACE(spent_all ? "the first endpoint spent the limit" : "time is left");
    platform::ManualClock clock(false);
    profiles::test_support::TestServer endpoints([&](const profiles::test_support::Request& r) {
      if (r.target == "/second") return profiles::test_support::reply(200, offer);
      // The handler moves the check's clock while it answers, so the limit is reached without real
      // waiting: 20 s uses it up, 19 s leaves a little for the next endpoint.
      clock.advance(spent_all ? 20s : 19s);
      return profiles::test_support::reply(503, "");
    });
    UpdaterConfig config{
        {endpoints.url("/first"), endpoints.url("/second")}, b64(keys.pub_text), "0.15.8", "linux-x86_64"};
    // The check measures its limit on this clock, which is what lets the handler spend it.
    config.clock = &clock;
    const auto found = updater_check(config);
    std::vector<std::string> asked;
    for (const auto& r : endpoints.requests()) asked.push_back(r.target);
    if (spent_all) {
      ASSERT_FALSE(found);
      EXPECT_EQ(localized(found.error()), "UPDATE_CHECK_TIMEOUT");
      // The second endpoint was not asked at all, although it had an offer ready.
      EXPECT_EQ(asked, std::vector<std::string>{"/first"});
    } else {
      ASSERT_TRUE(found) << localized(found.error());
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->version, "0.16.0");
      EXPECT_EQ(asked, (std::vector<std::string>{"/first", "/second"}));
    }
  }
}

TEST_F(Updates, ACheckThatFindsNothingEmptiesTheStateAndARunningEngineCarriesTheCheck) {
  publish_update_state(UpdateState{"0.16.0", std::nullopt, true, std::nullopt});
  // The offered version equals the installed one, so the missing platform entry does not matter
  // and the check finds nothing.
  server.route("/latest.json", http(R"({"version":"0.15.8","platforms":{}})"));
  ASSERT_EQ(check_for_update(false, true).value(), std::nullopt);
  EXPECT_FALSE(read_update_state());
  // The page is told with the JSON null, the form update_state_json gives to an absent state.
  EXPECT_EQ(host.recorded.emitted().back(), (std::pair<std::string, std::string>{"update://state", "null"}));

  // Through the engine's mixed port: the proxy gets the absolute URL of the manifest.
  LoopbackServer proxy;
  // A client sends a proxy the full URL as its request target, so the route is registered under
  // it.
  proxy.route(server.url("/latest.json"), http(R"({"version":"0.15.8","platforms":{}})"));
  // Set on the fake host alone; the check asks for the port anew each time, so the updater needs
  // no second setup.
  host.proxy_port = proxy.port;
  ASSERT_TRUE(check_for_update(false, true));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + server.url("/latest.json")));
}

TEST_F(Updates, ASecondInstallWhileOneRunsIsRefused) {
  const std::string archive = good_archive();
  serve("0.16.0", archive, sign(archive, "version:0.16.0"));
  ASSERT_TRUE(check_for_update(false, false));
  ASSERT_TRUE(download_pending_update());
  Result<> inner;
  host.on_exit = [&] { inner = update_install(); };
  ASSERT_TRUE(update_install());
  ASSERT_FALSE(inner);
  EXPECT_EQ(localized(inner.error()), "An update installation is already in progress");
}

}  // namespace
}  // namespace velmoran::app::settings

namespace velmoran::app::settings {
namespace {

TEST_F(Updates, LoggedDownloadFailuresAreRedactedOnBothPaths) {
  // The automatic download logs from its own thread, so the collected lines need a lock.
  std::mutex mu;
  std::vector<std::string> lines;
  platform::log::set_sink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  const std::string archive = good_archive();
  // The token in the query stands for something that must not reach the log.
  const std::string secret_url = archive_server.url("/a.tar.gz?token=hunter2");
  server.route("/latest.json", http(manifest("0.16.0", secret_url, sign(archive, "version:0.16.0"))));
  // The archive's path answers 404 (its route has a query): the download fails with the URL in its text.
  ASSERT_TRUE(check_for_update(true, false));  // the automatic download runs on its own thread
  // The first line is written after the automatic download has returned and released its flag.
  // Starting the second one earlier could find the flag still set, and it would end as a silent
  // success without a line.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(mu);
    return !lines.empty();
  }));
  update_download_task();
  // Removes the sink before the lines are read without the lock, and before the captured variables
  // go out of scope.
  platform::log::set_sink({});
  ASSERT_EQ(lines.size(), 2u);
  // The prefixes tell the two paths apart: the thread started by the check writes the first line,
  // the command's task the second.
  EXPECT_TRUE(lines[0].starts_with("[velmoran] update auto-download: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[velmoran] update download: ")) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace velmoran::app::settings
