// test-label: engine
// Administrator scripts through the osascript stand-in: the AppleScript quoting of scripts with
// quotes, backslashes, spaces and newlines, the switch that keeps background threads from ever
// prompting, a refused or hanging dialog, and the privileged stop and port clean-up.
#include <gtest/gtest.h>

#include <future>

#include "app/platform/tasks/run_and_wait.h"
#include "app/platform/tasks/user_action.h"
#include "app/engine/admin.h"
#include "app/engine/processes.h"
#include "app/engine/test_support.h"
#include "core/sysproxy/networksetup_text.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;
using velmoran::core::sysproxy::shell_quote;

namespace {

class Admin : public ::testing::Test, public EngineFixture {
 protected:
  // The test's thread stands for a user's command.
  const velmoran::platform::UserActionScope user_;
  fs::path state(const std::string& file) { return home.root() / "standin-state" / file; }
  void control(const std::string& json) { write_file(state("osascript.control.json"), json); }
};

TEST(AdminScript, TheAppleScriptLiteralEscapesInItsOrder) {
  EXPECT_EQ(admin_applescript("echo \"a\\b\"\r\nx"),
            "do shell script \"echo \\\"a\\\\b\\\"\\r\\nx\" with administrator privileges");
}

TEST_F(Admin, ScriptsReachTheShellUnchangedThroughTheDialog) {
  // A path with quotes, backslashes, spaces and a newline, and a text with all of them.
  const fs::path dir = home.root() / "it's a \"dir\" \\ with\nnewline";
  fs::create_directories(dir);
  const std::string text = "one 'two' \"three\" \\four\\ \t five\r\nsix $HOME `x`";
  const std::string script =
      "printf '%s' " + shell_quote(text) + " > " + shell_quote((dir / "out").string()) + "\nprintf 'TERM\\n'";
  EXPECT_EQ(run_admin_script(script, clock), "TERM");
  EXPECT_EQ(read_text(dir / "out"), text);
}

TEST_F(Admin, NoDialogOnABackgroundThreadOrWhenItIsRefused) {
  // A thread that serves no user's action cannot prompt: not one that says so, nor one that says
  // nothing (a scheduler, a guard, a watchdog), nor the pool work either hands off; the work a
  // user's thread hands off can.
  std::vector<std::optional<std::string>> out(3, "untouched");
  std::thread([&] {
    AdminPromptOff background;
    out[0] = run_admin_script("echo hi", clock);
  }).join();
  std::thread([&] {
    out[1] = velmoran::platform::run_and_wait([&] { return run_admin_script("echo hi", clock); });
  }).join();
  out[2] =
      velmoran::platform::run_and_wait([] { return std::optional<std::string>(admin_prompt_allowed() ? "y" : "n"); });
  EXPECT_EQ(out, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "y"}));
  EXPECT_FALSE(fs::exists(state("osascript.calls")));  // osascript was never run
  EXPECT_TRUE(admin_prompt_allowed());                 // the switch is per thread
  control(R"({"dialog": "cancel"})");
  EXPECT_EQ(run_admin_script("echo hi", clock), std::nullopt);
  control(R"({"hang_seconds": 600})");
  auto hanging = std::async(std::launch::async, [&] {
    const velmoran::platform::UserActionScope user;
    return run_admin_script("echo hi", clock);
  });
  EXPECT_EQ(hanging.wait_for(300ms), std::future_status::timeout);
  // osascript records its call first: its deadline is counting.
  ASSERT_TRUE(wait_until([&] { return count_lines_with(state("osascript.calls"), "echo hi") == 2; }, 10s));
  clock.jump(kAdminScriptDeadline);
  ASSERT_EQ(hanging.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(hanging.get(), std::nullopt);
}

TEST_F(Admin, ThePrivilegedStopSignalsOnlyTheRecordedProcess) {
  // An executable whose path needs quoting, started under that path.
  const fs::path dir = home.root() / "it's here";
  fs::create_directories(dir);
  const fs::path exe = dir / "mihomo";
  fs::copy_file("/bin/sleep", exe);
  velmoran::platform::ProcessSpec spec;
  spec.program = exe;
  spec.args = {"600"};
  auto child = velmoran::platform::Child::spawn(spec, false);
  ASSERT_TRUE(child);
  const auto start = process_start_time(child->pid(), clock);
  ASSERT_TRUE(start);
  // Another start time: the script refuses and the process runs on.
  EXPECT_EQ(privileged_stop_script(child->pid(), exe, "Thu Jan  1 00:00:00 1970", clock), std::nullopt);
  EXPECT_TRUE(running(child->pid()));
  EXPECT_EQ(privileged_stop_script(child->pid(), exe, *start, clock), StopOutcome::Terminated);
  EXPECT_TRUE(wait_until([&] { return child->try_wait(); }, 10s));
  EXPECT_EQ(child->signal(), SIGTERM);
}

TEST_F(Admin, ThePortCleanupStopsOnlyListenersThatAreOurEngines) {
  // A foreign listener: left alone, nothing stopped.
  std::uint16_t port = 0;
  const int foreign = listen_loopback(port);
  EXPECT_FALSE(privileged_port_cleanup(port, {engine}, runtime(), clock));
  ::close(foreign);
  // One of ours listening on the port: stopped through the script.
  const auto mixed = free_port();
  const pid_t leftover = launch_engine(engine, home.root() / "leftover", mihomo_config(mixed));
  ASSERT_TRUE(wait_until([&] { return port_has_listener(ipv4_address("0.0.0.0", mixed)); }, 10s));
  fs::create_directories(runtime());
  EXPECT_TRUE(privileged_port_cleanup(mixed, known_core_paths(engine, runtime()), runtime(), clock));
  EXPECT_TRUE(wait_until([&] { return !running(leftover); }, 10s));
  EXPECT_EQ(count_lines_with(runtime() / "core-decision.log",
                             "port cleanup: port=" + std::to_string(mixed) + " outcome=TERM"),
            1);
  EXPECT_TRUE(port_listeners(mixed, clock).empty());
}

TEST_F(Admin, PortToolsAndPaths) {
  std::uint16_t port = 0;
  const int fd = listen_loopback(port);
  auto listeners = port_listeners(port, clock);
  ASSERT_FALSE(listeners.empty());
  EXPECT_EQ(listeners[0].pid, ::getpid());
  EXPECT_FALSE(listeners[0].command.empty());
  EXPECT_TRUE(port_has_listener(ipv4_address("0.0.0.0", port)));
  EXPECT_FALSE(port_bind_test(ipv4_address("127.0.0.1", port)));
  ::close(fd);
  EXPECT_TRUE(port_listeners(port, clock).empty());
  EXPECT_FALSE(port_has_listener(ipv4_address("127.0.0.1", port)));
  EXPECT_TRUE(port_bind_test(ipv4_address("127.0.0.1", port)));
  auto controller = free_loopback_port();
  ASSERT_TRUE(controller);
  EXPECT_GT(*controller, 0);

  // Without tun-binaries: the executable, the names beside the application, in the data directory
  // and in its binaries directory.
  const auto paths = known_core_paths("/x/y/mihomo", runtime());
  for (const fs::path& want : {fs::path("/x/y/mihomo"), data_dir() / "mihomo", data_dir() / "sing-box",
                               data_dir() / "binaries" / "mihomo", data_dir() / "binaries" / "sing-box"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  fs::create_directories(data_dir() / "tun-binaries" / "v1");
  const auto with_tun = known_core_paths("/x/y/mihomo", runtime());
  EXPECT_NE(std::find(with_tun.begin(), with_tun.end(), data_dir() / "tun-binaries" / "v1" / "sing-box"),
            with_tun.end());
  EXPECT_TRUE(std::is_sorted(with_tun.begin(), with_tun.end()));
  EXPECT_EQ(quoted_canonical_paths({engine, home.root() / "missing"}),
            std::vector<std::string>{shell_quote(fs::canonical(engine).string())});
}

TEST_F(Admin, WaitingForAPortEndsWithTheLastErrorOrAsSoonAsItFrees) {
  std::uint16_t port = 0;
  const int fd = listen_loopback(port);
  auto waiting =
      std::async(std::launch::async, [&] { return wait_port_bindable(ipv4_address("127.0.0.1", port), 5, clock); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.jump(6s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::address_in_use);
  auto freed =
      std::async(std::launch::async, [&] { return wait_port_bindable(ipv4_address("127.0.0.1", port), 5, clock); });
  std::this_thread::sleep_for(300ms);
  ::close(fd);
  ASSERT_EQ(freed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(freed.get());
}

TEST_F(Admin, AStopOfAnEngineIsNeverSignalledWhenItsStartTimeCannotBeRead) {
  const pid_t pid = launch_engine(engine, home.root() / "leftover", mihomo_config(free_port()));
  ASSERT_TRUE(wait_until([&] { return process_path_matches(pid, engine) == PathMatch::Same; }, 10s));
  write_file(home.root() / "standin-state" / "ps.control.json", R"({"fail_status": 1})");
  EXPECT_FALSE(external_core_kill(pid, engine, runtime(), clock));
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(count_lines_with(runtime() / "core-decision.log", "outcome=Unconfirmed"), 1);
  fs::remove(home.root() / "standin-state" / "ps.control.json");
  EXPECT_TRUE(external_core_kill(pid, engine, runtime(), clock));
  EXPECT_FALSE(running(pid));
}

}  // namespace
