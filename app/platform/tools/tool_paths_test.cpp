// test-label: shell
#include "app/platform/tools/tool_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/data/test_home.h"

namespace velmoran::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

// The window session's table: the desktop's opener found on the search path (gio before xdg-open,
// absolute executable files only), the clipboard left to the shell, every other tool as it was.
TEST(ToolPaths, TheDesktopSessionTakesTheDesktopsOpenerAndClipboard) {
  app::test_support::TempHome home;
  const fs::path root = home.root();
  put(root / "plain" / "gio", 0644);  // not executable
  put(root / "first" / "xdg-open", 0755);
  put(root / "later" / "gio", 0755);
  fs::create_directories(root / "dir" / "gio");  // a directory of that name
  const ToolPaths base = ToolPaths::in_directory(root / "standins");
  const std::string path = "relative:" + (root / "plain").string() + ":" + (root / "dir").string() + ":" +
                           (root / "first").string() + ":" + (root / "later").string();

  const ToolPaths desktop = with_desktop_helpers(base, path);
  EXPECT_EQ(desktop.path(Tool::Open), root / "later" / "gio");
  EXPECT_EQ(desktop.path(Tool::Pbcopy), fs::path());
  EXPECT_EQ(desktop.path(Tool::Networksetup), root / "standins" / "networksetup");
  EXPECT_EQ(with_desktop_helpers(base, (root / "first").string()).path(Tool::Open), root / "first" / "xdg-open");
  // No opener anywhere: the table's own stays.
  EXPECT_EQ(with_desktop_helpers(base, (root / "plain").string()).path(Tool::Open), root / "standins" / "open");

  EXPECT_EQ(opener_args("/usr/bin/gio", "/d/logs"), (std::vector<std::string>{"open", "/d/logs"}));
  EXPECT_EQ(opener_args("/usr/bin/xdg-open", "/d/logs"), (std::vector<std::string>{"/d/logs"}));
  EXPECT_EQ(opener_args(root / "standins" / "open", "https://x.example"),
            (std::vector<std::string>{"https://x.example"}));
}

}  // namespace
}  // namespace velmoran::platform
