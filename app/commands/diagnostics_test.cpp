// test-label: guard
// webview.log, where the web UI's reporter leaves its lines, and the troubleshooting guide: its
// allow-list and its opening through the open stand-in.
#include "app/commands/diagnostics.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/opener_test_support.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/test_support.h"

namespace velmoran::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::fs::testing::mode_of;
using core::fs::testing::slurp;
using core::fs::testing::TempDir;

TEST(DiagLog, LinesAreAppendedWithTheirSecondsOneCallOneLine) {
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
  // The page's line breaks cannot start a line of their own.
  EXPECT_EQ(slurp(log), "old\n1700000000 [heartbeat] alive\n0 [error] two\\nlines\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(DiagLog, UntrustedTextIsCappedAndEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain [ok] 中文", "plain [ok] 中文"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there\x1b[31m", "tab\\x09here\\x1b[31m"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(webview_log_text(in), want) << in;
  EXPECT_EQ(webview_log_text(std::string(5000, 'x')), std::string(4096, 'x'));
  // The page's errors can quote a subscription address or a password: masked as the native log
  // masks them, also where a line break would split the text.
  EXPECT_EQ(webview_log_text("[error] fetch https://sub.example.com/link?token=abc123 failed\npassword=hunter2"),
            "[error] fetch https://sub.example.com/[redacted] failed\\npassword=[redacted]");
  // A cut inside a character backs up to its start.
  const std::string text = std::string(4095, 'x') + "中";
  EXPECT_EQ(webview_log_text(text), std::string(4095, 'x'));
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

TEST(GuideAddress, OnlyTheGuidePagesOfTheAllowListPassNormalized) {
  for (const char* path : {"/guide", "/zh/guide"})
    for (const char* anchor : {"ports", "engines", "windows", "quick-start", "proxy-vs-tun", "troubleshooting"}) {
      const std::string url = std::string(kGuideOrigin) + path + "#" + anchor;
      EXPECT_EQ(checked_guide_url(url), url);
    }
  EXPECT_EQ(checked_guide_url("HTTPS://GUIDE.Velmoran.APP:443/guide#ports"), "https://guide.velmoran.app/guide#ports");
  for (const char* refused : {
           "http://guide.velmoran.app/guide#ports",
           "https://user@guide.velmoran.app/guide#ports",
           "https://:pw@guide.velmoran.app/guide#ports",
           "https://guide.velmoran.app:8443/guide#ports",
           "https://guide.velmoran.app.evil.example/guide#ports",
           "https://guide.velmoran.app/guide/#ports",
           "https://guide.velmoran.app/guide?lang=zh#ports",
           "https://guide.velmoran.app/guide?#ports",
           "https://guide.velmoran.app/guide",
           "https://guide.velmoran.app/guide#",
           "https://guide.velmoran.app/guide#Ports",
           "not a url",
           "",
       })
    EXPECT_EQ(checked_guide_url(refused), std::nullopt) << refused;
}

// The guide command through the command table, with the open stand-in as the system's opener.
class GuideCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORAN_STANDIN_STATE_DIR", dir.path().c_str(), 1);
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    slot.set(ctx);
    shell.set_ipc_handler([this](platform::IpcCall& call) { return table.dispatch(call); });
  }
  void TearDown() override { ::unsetenv("VELMORAN_STANDIN_STATE_DIR"); }
  // The reply's JSON, or "ERR " and the error text.
  std::string open(const std::string& url) {
    auto f = shell.invoke("main", "open_diagnosis_guide", nlohmann::json{{"url", url}}.dump());
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    return r.ok ? r.json : "ERR " + nlohmann::json::parse(r.json).get<std::string>();
  }
  std::string opened() { return slurp(dir.path() / "open.state.json"); }
  void control(const nlohmann::json& j) { core::fs::testing::put(dir.path() / "open.control.json", j.dump()); }

  TempDir dir;
  platform::ManualClock clock;
  DiagnosticsContext ctx{dir.path(), clock};
  ipc::Slot<DiagnosticsContext> slot;
  ipc::CommandTable table{std::vector<ipc::CommandFamily>{diagnostics_commands(slot)}};
  platform::HeadlessShell shell;
};

TEST_F(GuideCommand, TheCheckedAddressIsHandedToTheOpenerAndItsFailuresAreTold) {
  EXPECT_EQ(open("https://GUIDE.velmoran.app/zh/guide#engines"), "null");
  EXPECT_EQ(opened(), R"({"opened":["https://guide.velmoran.app/zh/guide#engines"]})");
  // A refused address never reaches the opener.
  EXPECT_EQ(open("https://guide.velmoran.app/guide#Ports"), "ERR Invalid troubleshooting URL");
  EXPECT_EQ(slurp(dir.path() / "open.calls"), "[\"https://guide.velmoran.app/zh/guide#engines\"]\n");

  control({{"fail_status", 1}});
  EXPECT_EQ(open("https://guide.velmoran.app/guide#ports"), "ERR Could not open troubleshooting guide: exit status: 1");
  platform::set_tool_paths(platform::ToolPaths::in_directory(dir.path() / "missing"));
  EXPECT_EQ(open("https://guide.velmoran.app/guide#ports"),
            "ERR failed to start " + (dir.path() / "missing" / "open").string() + ": No such file or directory");
  platform::set_tool_paths(platform::ToolPaths::platform_default());
  EXPECT_EQ(opened(), R"({"opened":["https://guide.velmoran.app/zh/guide#engines"]})");
}

// An opener that stays in the foreground with the browser it started, as some desktops' do: after
// the 2 s it is given the page counts as opened, and neither it nor what it started is ended.
TEST_F(GuideCommand, AnOpenerThatStaysWithWhatItOpenedIsLeftRunning) {
  TempDir tools;
  testing::StayingOpener opener(tools.path());
  platform::set_tool_paths(platform::ToolPaths::in_directory(tools.path()));
  EXPECT_EQ(open("https://guide.velmoran.app/guide#ports"), "null");
  platform::set_tool_paths(platform::ToolPaths::platform_default());
  const auto pid = opener.opener(), child = opener.child();
  ASSERT_TRUE(pid && child);
  EXPECT_TRUE(testing::StayingOpener::alive(*pid));
  EXPECT_TRUE(testing::StayingOpener::alive(*child));
  EXPECT_TRUE(opener.end()) << "the opener was not reaped once it ended";
}

}  // namespace
}  // namespace velmoran::app::commands
