// test-label: engine
// The privileged TUN copy through the administrator dialog of the osascript stand-in: installed
// only from an executable with a published digest or the install's record of it, root-owned with
// exactly the two network capabilities and no setuid bit, reused while intact, reinstalled when
// not, stale versions removed, an engine behind a link copied under its own name; and the version
// probe's deadline.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/platform/tasks/run_and_wait.h"
#include "app/platform/tasks/user_action.h"
#include "app/engine/admin.h"
#include "app/engine/digest.h"
#include "app/engine/download.h"
#include "app/engine/test_support.h"
#include "app/engine/tun_copy.h"
#include "app/language/message_language.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;

namespace {

class TunCopy : public ::testing::Test, public EngineFixture {
 protected:
  // The test's thread stands for a user's command.
  const velmoran::platform::UserActionScope user_;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator script's chown and setcap need root here";
    velmoran::app::set_message_language("en");
    pin(engine);
  }
  void TearDown() override { velmoran::app::set_message_language("zh"); }
  // Pins the executable's digest as a release executable of mihomo.
  void pin(const fs::path& exe) {
    ReleaseTable t = platform_release_table();
    for (auto& a : t.assets)
      if (a.engine == "mihomo" && a.os == current_os() && a.arch == current_arch())
        a.binary_sha256 = *sha256_hex_file(exe);
    set_release_table(t);
  }
  int dialogs() {
    return count_lines_with(home.root() / "standin-state" / "osascript.calls", "administrator privileges");
  }
  fs::path data() { return fs::canonical(data_dir()); }
};

TEST_F(TunCopy, IsInstalledOnceWithCapabilitiesAndReusedWhileIntact) {
  auto copy = prepare_tun_copy(data_dir(), engine, clock);
  ASSERT_TRUE(copy) << localized(copy.error());
  EXPECT_EQ(copy->filename(), "mihomo");
  EXPECT_EQ(copy->parent_path().parent_path(), data() / "tun-binaries");
  EXPECT_TRUE(copy->parent_path().filename().string().starts_with("Mihomo_Meta_")) << *copy;
  EXPECT_TRUE(tun_copy_is_authorized(*copy));
  struct stat st{};
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750);  // no setuid bit
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(*sha256_hex_file(*copy), *sha256_hex_file(engine));
  EXPECT_EQ(dialogs(), 1);
  EXPECT_TRUE(is_tun_binary_path(data_dir(), *copy));
  EXPECT_FALSE(is_tun_binary_path(data_dir(), engine));

  // Reused without a dialog; only stale version directories go, a plain file stays.
  fs::create_directories(data() / "tun-binaries" / "old_version");
  write_file(data() / "tun-binaries" / "note.txt", "kept");
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), engine, clock)), *copy);
  EXPECT_EQ(dialogs(), 1);
  EXPECT_FALSE(fs::exists(data() / "tun-binaries" / "old_version"));
  EXPECT_TRUE(fs::exists(data() / "tun-binaries" / "note.txt"));
  // The copy itself as the current executable prepares the same copy from the installed one.
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), *copy, clock)), *copy);

  // A copy that lost its capabilities, or gained a setuid bit, is installed again.
  ASSERT_EQ(::removexattr(copy->c_str(), "security.capability"), 0);
  EXPECT_FALSE(tun_copy_is_authorized(*copy));
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), engine, clock)), *copy);
  EXPECT_EQ(dialogs(), 2);
  ::chmod(copy->c_str(), 04750);
  EXPECT_FALSE(tun_copy_is_authorized(*copy));
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), engine, clock)), *copy);
  EXPECT_EQ(dialogs(), 3);
  EXPECT_TRUE(tun_copy_is_authorized(*copy));
}

// Without a published executable digest, the executable is known only through the install's
// record of what it unpacked; a user's own executable, or one whose record is gone or names
// another digest, is refused before any dialog, in both languages.
TEST_F(TunCopy, TrustsAPinnedOrInstalledExecutableOnly) {
  ReleaseTable t = platform_release_table();
  for (auto& a : t.assets) a.binary_sha256.reset();
  set_release_table(t);
  const std::string digest = *sha256_hex_file(engine);
  const fs::path own = install_engine_copy(home.root() / "usr-local-bin", "mihomo");
  write_file(installed_digest_path(own), digest + "\n", 0600);  // beside an executable of the user's own: no trust
  const std::string refusal = "TUN runs only a core that Velmoran downloaded and verified; mihomo at " + own.string() +
                              " is not one, so it is not installed with administrator rights. Download the core in "
                              "Settings, then turn TUN on again";
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), own, clock)), std::unexpected(refusal));
  velmoran::app::set_message_language("zh");
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), own, clock)),
            std::unexpected("TUN 只能使用 Velmoran 下载并校验过的内核；mihomo（" + own.string() +
                            "）不是，因此不会以管理员权限安装它。请在设置页下载内核后再开启 TUN"));
  velmoran::app::set_message_language("en");
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool trusted;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"another digest", std::string(64, 'a') + "\n", false},
      {"the install's record", digest + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(installed_digest_path(engine));
    if (c.record) write_file(installed_digest_path(engine), *c.record, 0600);
    auto copy = prepare_tun_copy(data_dir(), engine, clock);
    EXPECT_EQ(copy.has_value(), c.trusted) << (copy ? copy->string() : localized(copy.error()));
  }
  EXPECT_EQ(dialogs(), 1);
  // The published digest alone suffices.
  fs::remove(installed_digest_path(engine));
  pin(engine);
  EXPECT_TRUE(prepare_tun_copy(data_dir(), engine, clock));
}

TEST_F(TunCopy, IsRefusedOnBackgroundThreadsAndWhenTheDialogIsCancelled) {
  Result<fs::path> background;
  std::thread([&] {
    AdminPromptOff off;
    background = prepare_tun_copy(data_dir(), engine, clock);
  }).join();
  EXPECT_EQ(worded(background),
            std::unexpected(std::string(
                "Background operation requires administrator authorization; toggle system proxy or TUN manually")));
  EXPECT_EQ(dialogs(), 0);
  write_file(home.root() / "standin-state" / "osascript.control.json", R"({"dialog": "cancel"})");
  auto cancelled = prepare_tun_copy(data_dir(), engine, clock);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(localized(cancelled.error()).starts_with("Administrator authorization failed: 0:"))
      << localized(cancelled.error());
  EXPECT_TRUE(localized(cancelled.error()).ends_with("execution error: User canceled. (-128)"))
      << localized(cancelled.error());
}

// An engine named through a link (as the run script names the stand-in) is the file behind it:
// the copy is made of that file and keeps the engine's name, and its version is asked under it.
TEST_F(TunCopy, AnEngineNamedThroughALinkIsCopiedUnderItsOwnName) {
  const fs::path links = home.root() / "links";
  fs::create_directories(links);
  for (const char* name : {"mihomo", "sing-box"}) {
    SCOPED_TRACE(name);
    fs::create_symlink(standin_engine_program(), links / name);
    ReleaseTable t = platform_release_table();
    for (auto& a : t.assets)
      if (a.os == current_os() && a.arch == current_arch())
        a.binary_sha256 = *sha256_hex_file(standin_engine_program());
    set_release_table(t);
    auto copy = prepare_tun_copy(data_dir(), links / name, clock);
    ASSERT_TRUE(copy) << localized(copy.error());
    EXPECT_EQ(copy->filename(), name);
    EXPECT_TRUE(tun_copy_is_authorized(*copy));
    EXPECT_EQ(*sha256_hex_file(*copy), *sha256_hex_file(standin_engine_program()));
    EXPECT_TRUE(copy->parent_path().filename().string().starts_with(std::string(name) == "sing-box" ? "sing_box_version"
                                                                                                    : "Mihomo_Meta_"))
        << *copy;
    EXPECT_TRUE(probe_core_version(*copy, clock)
                    .value_or("")
                    .starts_with(std::string(name) == "sing-box" ? "sing-box" : "Mihomo"));
  }
  // A link to something that is not a regular file is still refused.
  fs::create_directories(home.root() / "dir" / "mihomo");
  fs::create_symlink(home.root() / "dir" / "mihomo", home.root() / "mihomo");
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), home.root() / "mihomo", clock)),
            std::unexpected(std::string("Source TUN core must be a regular file, not a symlink")));
}

TEST_F(TunCopy, PathsDirectoriesAndTargetsAreCheckedBeforeTheDialog) {
  EXPECT_EQ(worded(validate_tun_path(std::string("/a\nb"))),
            std::unexpected(std::string("TUN path must be an absolute path without control characters")));
  EXPECT_EQ(worded(validate_tun_path(std::string("rel/a"))),
            std::unexpected(std::string("TUN path must be an absolute path without control characters")));
  EXPECT_EQ(worded(validate_tun_path(std::string("/a\xFF"))),
            std::unexpected(std::string("TUN path contains invalid UTF-8")));
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), home.root() / "engine.exe", clock)),
            std::unexpected(std::string("Unsupported TUN core binary filename")));
  // A source whose path holds a single quote works.
  const fs::path quoted = install_engine_copy(home.root() / "it's", "mihomo");
  auto copy = prepare_tun_copy(data_dir(), quoted, clock);
  ASSERT_TRUE(copy) << localized(copy.error());
  // A version directory of ours with mode 0755 is repaired; a target that is a directory is refused.
  ::chmod(copy->parent_path().c_str(), 0755);
  EXPECT_EQ(prepare_tun_copy(data_dir(), quoted, clock), *copy);
  EXPECT_EQ(velmoran::app::test_support::mode_of(copy->parent_path()), 0700);
  fs::remove(*copy);
  fs::create_directory(*copy);
  EXPECT_EQ(worded(prepare_tun_copy(data_dir(), quoted, clock)),
            std::unexpected(std::string("Authorized TUN core target cannot be a symlink or directory")));
}

TEST(TunInstallScript, QuotesItsPathsAndRefusesABadDigest) {
  const std::string digest(64, 'a');
  auto script = build_tun_install_script("/s/it's", "/d/tun-binaries", "/d/tun-binaries/v", "/d/tun-binaries/v/mihomo",
                                         digest, 501, 20);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("src='/s/it'\\''s'\n"), std::string::npos);
  EXPECT_NE(script->find("owner_uid=501\nowner_gid=20\n"), std::string::npos);
  EXPECT_NE(script->find("setcap cap_net_admin,cap_net_bind_service=ep"), std::string::npos);
  EXPECT_EQ(script->find("4750"), std::string::npos);
  EXPECT_FALSE(script->ends_with("\n"));
  EXPECT_FALSE(build_tun_install_script("/s", "/d", "/d/v", "/d/v/m", std::string(64, 'A'), 0, 0));
  EXPECT_FALSE(build_tun_install_script("/s", "/d", "/d/v", "/d/v/m", digest + "a", 0, 0));
  EXPECT_EQ(version_directory_name("Mihomo Meta v1.19.32 linux-amd64"), "Mihomo_Meta_v1_19_32_linux_amd64");
  EXPECT_EQ(version_directory_name(std::string(200, 'x')).size(), 128u);
}

// The version probe runs under the transaction lock: an executable that never answers is ended at
// the 10 s deadline (on the test's clock), with whatever it started, and reaped.
TEST(VersionProbe, AnExecutableThatNeverAnswersIsEndedAtTheDeadline) {
  velmoran::app::test_support::TempHome home;
  const fs::path exe = home.root() / "mihomo";
  const fs::path pids = home.root() / "pids";
  write_file(exe,
             "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() + "'\nwait\n",
             0755);
  velmoran::platform::ManualClock clock(false);
  auto probing = std::async(std::launch::async, [&] { return probe_core_version(exe, clock); });
  // "-v", then "version": each gets its own 10 s.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until([&] { return count_lines_with(pids, "") == 2 * (i + 1); }, 30s));
    EXPECT_EQ(probing.wait_for(100ms), std::future_status::timeout);
    clock.advance(10s);
  }
  ASSERT_EQ(probing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(probing.get(), std::nullopt);
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) EXPECT_TRUE(wait_until([&] { return !running(pid); }, 10s)) << pid;
}

}  // namespace
