// test-label: tray
// The copy to the clipboard: through the tool table's clipboard program (its standard input is the
// text; a failing program is reported), or through the shell's clipboard when the table has none.
#include "app/tray/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/test_support.h"

namespace velmoran::app::tray {
namespace {

namespace fs = std::filesystem;

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { set_message_language("en"); }
  void TearDown() override {
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    set_message_language("zh");
  }
  // A clipboard program with the given shell body, in the tool table.
  void use_program(const std::string& body) {
    const auto program = dir.path() / "clip.sh";
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
    auto tools = platform::ToolPaths::platform_default();
    tools.set(platform::Tool::Pbcopy, program);
    platform::set_tool_paths(tools);
  }
  core::fs::testing::TempDir dir;
  platform::HeadlessShell shell{dir.path() / "trace"};
};

TEST_F(Clipboard, TheProgramReceivesTheTextOnItsStandardInput) {
  use_program("cat > '" + (dir.path() / "copied").string() + "'");
  EXPECT_EQ(copy_to_clipboard(shell, platform::system_clock(), "export a=b"), std::nullopt);
  EXPECT_EQ(core::fs::testing::slurp(dir.path() / "copied"), "export a=b");
}

TEST_F(Clipboard, AProgramThatFailsIsReportedWithItsStatus) {
  use_program("exit 3");
  EXPECT_EQ(copy_to_clipboard(shell, platform::system_clock(), "x"),
            "Clipboard command exited abnormally: exit status: 3");
}

TEST_F(Clipboard, WithoutAProgramTheShellsClipboardTakesTheText) {
  auto tools = platform::ToolPaths::platform_default();
  tools.set(platform::Tool::Pbcopy, {});
  platform::set_tool_paths(tools);
  EXPECT_EQ(copy_to_clipboard(shell, platform::system_clock(), "export a=b"), std::nullopt);
  EXPECT_EQ(core::fs::testing::slurp(dir.path() / "trace"), "clipboard \"export a=b\"\n");
}

}  // namespace
}  // namespace velmoran::app::tray
