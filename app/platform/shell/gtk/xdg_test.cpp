// test-label: shell
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/platform/shell/gtk/xdg.h"

namespace velmoran::platform::xdg {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text comparison in the test rather than as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Points both XDG base directories into a fresh temporary folder per test, so that the functions
// under test write there and not into the real configuration of whoever runs them. The variables
// belong to the whole process, and TearDown unsets them before the folder goes.
class XdgDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velmoran-xdg-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(XdgDirs, AutostartEntryIsWrittenAndRemoved) {
  const fs::path exe = "/opt/Velmoran App/bin/velmoran";
  EXPECT_EQ(autostart_enabled(), false);
  ASSERT_TRUE(set_autostart(exe, true).has_value());
  const fs::path entry = root_ / "config/autostart/com.norvale.velmoran.desktop";
  const std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Velmoran App/bin/velmoran\"\n"), std::string::npos);
  EXPECT_EQ(autostart_enabled(), true);
  {
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the next query. The entry still exists then, yet it must count as disabled.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  }
  EXPECT_EQ(autostart_enabled(), false);
  ASSERT_TRUE(set_autostart(exe, false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling twice is not an error: the entry is already gone here.
  EXPECT_TRUE(set_autostart(exe, false).has_value());
}

// A write of a desktop entry killed halfway left its temporary copy in the desktop's folder; the
// next write of that entry removes it, and leaves a live writer's and another entry's alone.
TEST_F(XdgDirs, LeftoversOfAKilledWriteOfAnEntryGo) {
  // A child that has exited and been reaped supplies a process id that no longer names a process.
  // Without the waitpid it would stay a zombie, whose id still exists.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path dir = root_ / "config/autostart";
  fs::create_directories(dir);
  auto temp = [&](const char* target, pid_t pid) {
    return dir / ("." + std::string(target) + "." + std::to_string(pid) + ".1.1.tmp");
  };
  // One leftover for each case: a dead writer of this entry, a live writer of it (this process),
  // and a dead writer of another entry. Only the first may be removed.
  for (const auto& p : {temp("com.norvale.velmoran.desktop", gone), temp("com.norvale.velmoran.desktop", ::getpid()),
                        temp("other.desktop", gone)})
    std::ofstream(p) << "[Desktop Entry]\n";
  ASSERT_TRUE(set_autostart("/opt/velmoran/velmoran", true).has_value());
  EXPECT_FALSE(fs::exists(temp("com.norvale.velmoran.desktop", gone)));
  EXPECT_TRUE(fs::exists(temp("com.norvale.velmoran.desktop", ::getpid())));
  EXPECT_TRUE(fs::exists(temp("other.desktop", gone)));
}

TEST_F(XdgDirs, UrlHandlerBecomesTheDefaultAndKeepsOtherDefaults) {
  fs::create_directories(root_ / "config");
  // The comment and the foreign default must both survive the merge into the existing list.
  std::ofstream(root_ / "config/mimeapps.list") << "# mine\n[Default Applications]\ntext/html=other.desktop\n";
  ASSERT_TRUE(register_url_handler("/usr/bin/velmoran", {"velmoran"}).has_value());
  const std::string entry = read(root_ / "data/applications/com.norvale.velmoran.desktop");
  // The %u field code stands outside the quotes, after the quoted program.
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/velmoran\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/velmoran;\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=com.norvale.velmoran\n"), std::string::npos);
  const std::string list = read(root_ / "config/mimeapps.list");
  EXPECT_NE(list.find("text/html=other.desktop"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/velmoran=com.norvale.velmoran.desktop"), std::string::npos);
  EXPECT_NE(list.find("# mine"), std::string::npos);
}

TEST_F(XdgDirs, IconGoesIntoTheHicolorThemeAndIsRewrittenOnlyWhenItChanges) {
  const fs::path png32 = root_ / "data/icons/hicolor/32x32/apps/com.norvale.velmoran.png";
  const fs::path svg = root_ / "data/icons/hicolor/scalable/apps/com.norvale.velmoran.svg";
  ASSERT_TRUE(install_icon({{16, "sixteen"}, {32, "thirty-two"}}, "<svg/>").has_value());
  EXPECT_EQ(read(root_ / "data/icons/hicolor/16x16/apps/com.norvale.velmoran.png"), "sixteen");
  EXPECT_EQ(read(png32), "thirty-two");
  EXPECT_EQ(read(svg), "<svg/>");
  // Unchanged bytes leave the file alone (the same inode); new bytes replace it.
  const auto inode = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode(png32);
  // The second call names only one size and an empty SVG, and must still succeed.
  ASSERT_TRUE(install_icon({{32, "thirty-two"}}, "").has_value());
  EXPECT_EQ(inode(png32), before);
  ASSERT_TRUE(install_icon({{32, "new"}}, "").has_value());
  EXPECT_EQ(read(png32), "new");
}

// The quote, the dollar sign and the backslash of the path each gain a backslash inside the quoted
// program, while %u needs no escaping and stays bare.
TEST(Xdg, ExecQuoting) { EXPECT_EQ(desktop_exec("/a b/\"x$\\", {"%u"}), R"("/a b/\"x\$\\" %u)"); }

}  // namespace
}  // namespace velmoran::platform::xdg
