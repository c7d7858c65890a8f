// test-label: guard
// webview.log, where the web UI's reporter leaves its lines.
#include "app/commands/diagnostics.h"

#include <gtest/gtest.h>

#include "app/platform/shell/headless/headless_shell.h"
#include "core/fs/test_support.h"

namespace velmoran::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::fs::testing::mode_of;
using core::fs::testing::slurp;
using core::fs::testing::TempDir;

TEST(DiagLog, LinesAreAppendedWithTheirSecondsExactlyAsReceived) {
  TempDir dir;
  platform::ManualClock clock(true, std::chrono::system_clock::time_point(1'700'000'000'250ms));
  DiagnosticsContext ctx{dir.path(), clock};
  ipc::Slot<DiagnosticsContext> slot;
  ipc::CommandTable table({diagnostics_commands(slot)});
  platform::HeadlessShell shell;
  shell.set_ipc_handler([&](platform::IpcCall& call) { return table.dispatch(call); });
  auto call = [&](const std::string& payload) {
    auto f = shell.invoke("main", "diag_log", payload);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  };
  EXPECT_FALSE(call(R"({"line":"early"})").ok);  // before the data directory is known
  slot.set(ctx);

  const fs::path log = dir.path() / "webview.log";
  core::fs::testing::put(log, "old\n", 0644);
  auto r = call(R"({"line":"[heartbeat] alive"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  clock.set_wall(std::chrono::system_clock::time_point(-5s));
  ASSERT_TRUE(call(R"({"line":"[error] two\nlines"})").ok);
  EXPECT_EQ(slurp(log), "old\n1700000000 [heartbeat] alive\n0 [error] two\nlines\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(DiagLog, ALinkOrANonFileLosesTheLineAndIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "elsewhere.txt";
  core::fs::testing::put(target, "keep", 0644);
  fs::create_symlink(target, dir.path() / "webview.log");
  append_webview_log(dir.path(), std::chrono::system_clock::now(), "line");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(mode_of(target), 0644u);

  TempDir other;
  fs::create_directory(other.path() / "webview.log");
  append_webview_log(other.path(), std::chrono::system_clock::now(), "line");
  EXPECT_TRUE(fs::is_directory(other.path() / "webview.log"));
}

}  // namespace
}  // namespace velmoran::app::commands
