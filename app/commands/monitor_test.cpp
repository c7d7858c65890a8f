// test-label: controller
// The monitor's commands through the command table: statistics reports and changes, the log
// subscription and settings, closing a connection on a scripted controller, the logs folder
// opener from the tool-path table and the redacted export.
#include "app/commands/monitor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/commands/opener_test_support.h"
#include "app/engine/link/test_support.h"
#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/fault.h"
#include "core/traffic_stats/test_support.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using link::test::LinkHarness;
using link::test::State;

class FakeApp final : public MonitorMediator {
 public:
  std::optional<fs::path> choose_export_path(const core::log_export::ExportSaveDialog& d) override {
    asked.emplace_back(d.default_name);
    return answer;
  }
  std::optional<fs::path> answer;
  std::vector<std::string> asked;
};

class MonitorCommands : public ::testing::Test {
 protected:
  MonitorCommands() {
    set_message_language("en");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
    auto opened = core::open_store(h_.dir.path());
    EXPECT_TRUE(opened.has_value());
    store_ = std::make_unique<state::StoreService>(std::move(*opened));
    stats_h_.load();
    ctx_ = std::make_unique<MonitorContext>(
        MonitorContext{h_.link, stats_h_.store.get(), *store_, h_.dir.path(), clock_, app_});
    slot_.set(*ctx_);
  }
  platform::IpcReply call(const std::string& command, const std::string& payload = "{}") {
    auto f = shell_.invoke("main", command, payload);
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << command;
    return f.get();
  }
  std::string ok(const std::string& command, const std::string& payload = "{}") {
    auto r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << " " << r.json;
    return r.json;
  }
  std::string error(const std::string& command, const std::string& payload = "{}") {
    auto r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " " << r.json;
    return r.ok ? "" : json::parse(r.json).get<std::string>();
  }
  void engine_at(std::uint16_t port) {
    engine::test::stage_status(*h_.app.manager, {State::Running, ""});
    engine::test::stage_controller(*h_.app.manager, port, "s");
  }

  core::traffic_stats::testing::ScopedTimeZone tz_{"UTC0"};
  platform::ManualClock clock_{false};
  LinkHarness h_{clock_};
  core::traffic_stats::testing::Harness stats_h_;
  std::unique_ptr<state::StoreService> store_;
  FakeApp app_;
  platform::HeadlessShell shell_;
  ipc::Slot<MonitorContext> slot_;
  std::unique_ptr<MonitorContext> ctx_;
  ipc::CommandTable table_{{monitor_commands(slot_)}};
};

TEST_F(MonitorCommands, StatisticsReportRanksAndCoversTheAskedDays) {
  clock_.set_wall(core::traffic_stats::testing::utc(2025, 3, 7, 12));
  using core::traffic_stats::testing::conn;
  auto& store = *stats_h_.store;
  // Eleven domains with distinct sums, "b" and "ba" with the same sum, and a node-only day before.
  std::vector<core::traffic_stats::ConnectionSample> frame;
  for (int i = 0; i < 11; ++i) frame.push_back(conn("c" + std::to_string(i), 100 + i, 0, "d" + std::to_string(i)));
  frame.push_back(conn("x1", 50, 0, "ba"));
  frame.push_back(conn("x2", 50, 0, "b"));
  store.record_connection_snapshot(frame);

  const json week = json::parse(ok("traffic_stats"));
  ASSERT_EQ(week["domains"].size(), 10u);
  EXPECT_EQ(week["domains"][0], (json{{"key", "d10"}, {"up", 110}, {"down", 0}}));
  EXPECT_EQ(week["domains"][9]["key"], "d1");
  EXPECT_EQ(week["nodes"], json::parse(R"([{"key":"Node A","up":1255,"down":0}])"));
  EXPECT_EQ(week["daily"], json::parse(R"([{"key":"2025-03-07","up":1255,"down":0}])"));

  // The ranking of equal sums goes by the key's bytes, a prefix first.
  ASSERT_TRUE(store.clear());
  store.record_connection_snapshot(std::vector{conn("y", 0, 0)});
  store.record_connection_snapshot(std::vector{conn("x1", 50, 0, "ba"), conn("x2", 50, 0, "b")});
  EXPECT_EQ(json::parse(ok("traffic_stats", R"({"days":1})"))["domains"],
            json::parse(R"([{"key":"b","up":50,"down":0},{"key":"ba","up":50,"down":0}])"));

  // 0 and 1 cover today only; anything beyond 90 covers 90 dates; arguments are checked first.
  clock_.set_wall(core::traffic_stats::testing::utc(2025, 3, 8, 12));
  EXPECT_EQ(ok("traffic_stats", R"({"days":0})"), R"({"domains":[],"nodes":[],"daily":[]})");
  EXPECT_EQ(json::parse(ok("traffic_stats", R"({"days":4294967295})"))["daily"].size(), 1u);
  EXPECT_EQ(json::parse(ok("traffic_stats", R"({"days":null})"))["daily"].size(), 1u);
  for (const char* bad : {R"({"days":-1})", R"({"days":7.5})", R"({"days":4294967296})", R"({"days":"7"})"})
    EXPECT_FALSE(call("traffic_stats", bad).ok) << bad;
}

TEST_F(MonitorCommands, PauseAndClearSaveAndReport) {
  EXPECT_EQ(ok("traffic_stats_control"), R"({"paused":false,"warning":null})");
  EXPECT_EQ(ok("traffic_stats_set_paused", R"({"paused":true})"), "null");
  EXPECT_EQ(ok("traffic_stats_control"), R"({"paused":true,"warning":null})");
  EXPECT_NE(stats_h_.contents().find(R"("paused":true)"), std::string::npos);
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EIO, stats_h_.file()});
    EXPECT_EQ(error("traffic_stats_clear"), "Input/output error (os error 5)");
  }
  EXPECT_EQ(ok("traffic_stats_clear"), "null");
  EXPECT_EQ(ok("traffic_stats_control"), R"({"paused":true,"warning":null})");
  EXPECT_FALSE(call("traffic_stats_set_paused", "{}").ok);
}

TEST_F(MonitorCommands, LogSettingsCommitOnlyRealChangesAndPruneAtOnce) {
  EXPECT_EQ(ok("logs_settings"), R"({"save_enabled":true,"retention_days":7})");
  EXPECT_EQ(error("set_logs_retention", R"({"days":2})"), "invalid retention days: 2");
  EXPECT_EQ(error("set_logs_retention", R"({"days":0})"), "invalid retention days: 0");

  // An unchanged value writes nothing: a write that would fail is never tried.
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EIO, std::nullopt});
    EXPECT_EQ(ok("set_logs_retention", R"({"days":7})"), "null");
    EXPECT_EQ(ok("set_logs_save", R"({"enabled":true})"), "null");
    EXPECT_EQ(error("set_logs_save", R"({"enabled":false})").rfind("Save failed: ", 0), 0u);
  }
  EXPECT_TRUE(store_->snapshot()->schema.logs.save_enabled);

  // Retention 1 keeps only today's file, deleted at once.
  clock_.set_wall(core::traffic_stats::testing::utc(2025, 3, 7, 12));
  const fs::path logs = h_.dir.path() / "logs";
  fs::create_directories(logs);
  for (const char* name : {"2025-03-07.log", "2025-03-06.log"}) core::fs::testing::put(logs / name, "x\n");
  EXPECT_EQ(ok("set_logs_retention", R"({"days":1})"), "null");
  EXPECT_TRUE(fs::exists(logs / "2025-03-07.log"));
  EXPECT_FALSE(fs::exists(logs / "2025-03-06.log"));
  EXPECT_EQ(ok("logs_settings"), R"({"save_enabled":true,"retention_days":1})");
  EXPECT_EQ(json::parse(core::fs::testing::slurp(h_.dir.path() / "store.json"))["logs"]["retention_days"], 1);
}

TEST_F(MonitorCommands, LogSubscriptionWithoutAnEngineAnswersTheCache) {
  EXPECT_EQ(ok("subscribe_logs", R"({"subscriber":"a"})"),
            R"({"entries":[],"sequence":0,"connected":false,"generation":0})");
  EXPECT_EQ(h_.handle("logs-cache"), nullptr);
  EXPECT_TRUE((h_.link.streams().subscriber_count("logs") > 0));
  h_.admit_log(0, json{{"type", "info"}, {"payload", "one"}});
  ok("subscribe_logs", R"({"subscriber":"b"})");
  // Only the last subscriber removes the topic (with both ids).
  ok("unsubscribe_logs", R"({"subscriber":"a"})");
  EXPECT_TRUE((h_.link.streams().subscriber_count("logs") > 0));
  ok("unsubscribe_logs", R"({"subscriber":"b"})");
  EXPECT_FALSE((h_.link.streams().subscriber_count("logs") > 0));
  EXPECT_EQ(ok("clear_logs"), R"({"entries":[],"sequence":1,"connected":false,"generation":0})");
}

TEST_F(MonitorCommands, CloseConnectionEncodesTheIdAndNamesTheStatus) {
  EXPECT_EQ(error("close_connection", R"({"id":"1"})"), "Core is not running");
  // The controller as the engines answer: 204 for any id, known or not; 401 for a wrong secret.
  standin::test::LoopbackHttpServer controller([](const standin::test::HttpRequest& r) {
    return standin::test::engine_reply::check_bearer(
        r, "s", [](const standin::test::HttpRequest&) { return standin::test::engine_reply::no_content(); });
  });
  engine_at(controller.port);
  EXPECT_EQ(ok("close_connection", R"({"id":"a/b?c#d"})"), "null");
  // An empty id would name the whole collection, which the engines take as "close every connection".
  EXPECT_EQ(error("close_connection", R"({"id":""})"), "close connection: no connection id");
  engine::test::stage_controller(*h_.app.manager, controller.port, "stale");
  EXPECT_EQ(error("close_connection", R"({"id":"x"})"), "close connection: HTTP 401");
  const auto lines = controller.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DELETE /connections/a%2Fb%3Fc%23d HTTP/1.1");
  EXPECT_EQ(lines[1], "DELETE /connections/x HTTP/1.1");
}

TEST_F(MonitorCommands, TheLogsFolderOpensThroughTheToolTableWithoutAShell) {
  // The open stand-in of the tool table keeps what it opened.
  const fs::path state = h_.dir.path() / "standin-state";
  ::setenv("VELMORAN_STANDIN_STATE_DIR", state.c_str(), 1);
  platform::set_tool_paths(platform::ToolPaths::platform_default());
  EXPECT_EQ(ok("open_logs_dir"), "null");
  const fs::path logs = h_.dir.path() / "logs";
  EXPECT_EQ(core::fs::testing::mode_of(logs), 0700u);
  const std::string want = nlohmann::json{{"opened", {logs.string()}}}.dump();
  EXPECT_TRUE(link::test::wait_until([&] { return core::fs::testing::slurp(state / "open.state.json") == want; }, 5s))
      << core::fs::testing::slurp(state / "open.state.json");
  ::unsetenv("VELMORAN_STANDIN_STATE_DIR");

  platform::set_tool_paths(platform::ToolPaths::in_directory(h_.dir.path() / "missing"));
  EXPECT_FALSE(call("open_logs_dir").ok);
  platform::set_tool_paths(platform::ToolPaths::platform_default());
}

// The folder window of a desktop whose opener stays in the foreground with it lives as long as the
// user keeps it: the opener used to be ended, with its whole process group, 2 s after it started.
TEST_F(MonitorCommands, TheLogsFolderWindowStaysOpenWithAnOpenerThatStays) {
  core::fs::testing::TempDir tools;
  testing::StayingOpener opener(tools.path());
  platform::set_tool_paths(platform::ToolPaths::in_directory(tools.path()));
  EXPECT_EQ(ok("open_logs_dir"), "null");
  platform::set_tool_paths(platform::ToolPaths::platform_default());
  const auto pid = opener.opener(), child = opener.child();
  ASSERT_TRUE(pid && child);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(testing::StayingOpener::alive(*pid));
  EXPECT_TRUE(testing::StayingOpener::alive(*child));
  EXPECT_TRUE(opener.end()) << "the opener was not reaped once it ended";
}

TEST_F(MonitorCommands, ExportWritesTheRedactedLinesOrNothingWhenCancelled) {
  const std::string lines = R"({"lines":["[info] [TCP] 1.2.3.4:5 --> example.com:443 match Match using node",""]})";
  EXPECT_EQ(ok("redact_log_lines", lines),
            R"("[info] [TCP] [target redacted] match Match using [outbound redacted]\n[unknown] [details omitted]")");
  EXPECT_EQ(ok("export_log_lines", lines), "false");
  // An existing file is replaced whole, and the export is private to the user like every file the
  // application writes.
  app_.answer = h_.dir.path() / "out.txt";
  core::fs::testing::put(*app_.answer, std::string(4096, 'o'), 0644);
  // What an export to the same file left when it was killed halfway goes with this one.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto leftover = h_.dir.path() / (".out.txt." + std::to_string(gone) + ".1.1.tmp");
  core::fs::testing::put(leftover, "[info] half", 0600);
  EXPECT_EQ(ok("export_log_lines", lines), "true");
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(core::fs::testing::slurp(*app_.answer),
            "[info] [TCP] [target redacted] match Match using [outbound redacted]\n[unknown] [details omitted]");
  EXPECT_EQ(core::fs::testing::mode_of(*app_.answer), 0600u);
  EXPECT_EQ(app_.asked, (std::vector<std::string>{"velmoran-logs-redacted.txt", "velmoran-logs-redacted.txt"}));
  const json too_many = {{"lines", std::vector<std::string>(2001, "x")}};
  EXPECT_EQ(error("export_log_lines", too_many.dump()), "Log selection is too large");
  EXPECT_EQ(app_.asked.size(), 2u);
}

}  // namespace
}  // namespace velmoran::app::commands
