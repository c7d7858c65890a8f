// test-label: shell
#include "app/platform/shell/headless/headless_shell.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/platform/shell/single_instance.h"

using namespace std::chrono_literals;
using velmoran::platform::HeadlessShell;
using velmoran::platform::RunEvent;

// The task is queued from a second thread while the loop runs, and must come back on the main
// thread. Its request_exit(3) then yields ExitRequested, which the handler leaves unprevented, so
// Exit follows and run() answers 3.
TEST(HeadlessShell, RunsSetupThenReadyThenMainTasksUntilExit) {
  HeadlessShell shell;
  std::vector<std::string> order;
  shell.set_setup_hook([&]() -> std::expected<void, std::string> {
    order.push_back("setup");
    return {};
  });
  std::thread other;
  auto status = shell.run([&](const RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Ready) {
      order.push_back("ready");
      other = std::thread([&] {
        (void)shell.dispatch_main([&] {  // the loop is running: it takes the task
          order.push_back(shell.on_main_thread() ? "task-on-main" : "task-elsewhere");
          shell.request_exit(3);
        });
      });
    } else if (ev.kind == RunEvent::Kind::ExitRequested) {
      order.push_back("exit-requested");
    } else if (ev.kind == RunEvent::Kind::Exit) {
      order.push_back("exit");
    }
  });
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would end the whole test program.
  other.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "task-on-main", "exit-requested", "exit"}));
}

TEST(HeadlessShell, SetupFailureEndsRunWithItsText) {
  HeadlessShell shell;
  shell.set_setup_hook([]() -> std::expected<void, std::string> { return std::unexpected("lock busy"); });
  bool ready = false;
  // The flag accumulates over every event, so a Ready at any point of the run would show, not just
  // one in the last event.
  auto status = shell.run([&](const RunEvent& ev) { ready |= ev.kind == RunEvent::Kind::Ready; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "lock busy");
  EXPECT_FALSE(ready);
}

TEST(HeadlessShell, PreventedExitKeepsRunning) {
  HeadlessShell shell;
  shell.set_run_handler([](const RunEvent& ev) {
    // Only requests without a code are held back. The first injection has none, so it is prevented
    // and no status is set; the second carries 4, passes, and becomes the exit status.
    if (ev.kind == RunEvent::Kind::ExitRequested && !ev.exit_code) ev.prevent_exit();
  });
  EXPECT_TRUE(shell.inject_run_event(RunEvent::Kind::ExitRequested));
  EXPECT_FALSE(shell.exit_status());
  EXPECT_FALSE(shell.inject_run_event(RunEvent::Kind::ExitRequested, 4));
  EXPECT_EQ(shell.exit_status(), 4);
}

TEST(HeadlessShell, UnknownCommandsAreRejectedAndEventsCaptured) {
  HeadlessShell shell;
  shell.set_ipc_handler([&](velmoran::platform::IpcCall& call) {
    // Answering false without touching the reply leaves the rejection to deliver_ipc; replying
    // here as well would answer the call twice.
    if (call.command != "known") return false;
    EXPECT_TRUE(shell.emit("core://status", R"({"state":"Stopped"})"));
    call.reply({true, call.window_label.value_or("?")});
    return true;
  });
  auto unknown = shell.invoke("main", "core_Status", "{}").get();
  EXPECT_FALSE(unknown.ok);
  // The error is itself JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(unknown.json, R"("Command core_Status not found")");
  auto known = shell.invoke("notifications", "known", "{}").get();
  EXPECT_TRUE(known.ok);
  EXPECT_EQ(known.json, "notifications");
  // Only the accepted call reaches the emit, so the two invocations leave one record.
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].event, "core://status");
}

TEST(HeadlessShell, ManagedStateFirstRegistrationWins) {
  struct Thing {
    Thing(int v_, bool* r) : v(v_), released(r) {}
    int v;
    bool* released;
    ~Thing() { *released = true; }
  };
  HeadlessShell shell;
  bool first_released = false, second_released = false;
  EXPECT_EQ(shell.state<Thing>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_unique<Thing>(1, &first_released)));
  EXPECT_FALSE(shell.manage(std::make_unique<Thing>(2, &second_released)));
  // The rejected value is destroyed inside manage(), before it returns, so its flag can be checked
  // right away.
  EXPECT_TRUE(second_released);
  EXPECT_FALSE(first_released);
  EXPECT_EQ(shell.state<Thing>()->v, 1);
}

// Gives each test a fresh directory for its socket, and removes it afterwards with whatever a
// server left in it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/velmoran-si-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverArgumentsAndCwd) {
  const auto sock = dir_ / "instance.sock";
  // Having no listener is not an error: the call succeeds with false, which a caller can tell
  // apart from a failed hand-over.
  auto none = velmoran::platform::single_instance_forward(sock, {"velmoran"}, "/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nobody listens yet

  velmoran::platform::SingleInstanceServer server;
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  ASSERT_TRUE(server.start(sock, [&](std::vector<std::string> a, std::string c) { got.set_value({a, c}); }));
  struct stat st{};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto handed = velmoran::platform::single_instance_forward(sock, {"velmoran", "velmoran://import?url=x"}, "/work");
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(*handed);
  // Blocks until the handler has fulfilled the promise, so the check needs no sleep.
  auto [args, cwd] = got.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"velmoran", "velmoran://import?url=x"}));
  EXPECT_EQ(cwd, "/work");
}

TEST_F(SingleInstanceTest, StaleSocketFileIsReplacedAndLongPathsWork) {
  // With the 23 characters of the temporary directory, the socket path comes to 23 + 91 + 41 + 14
  // = 169 characters, more than the 108 bytes a Unix socket address holds on Linux.
  auto deep = dir_ / std::string(90, 'd') / std::string(40, 'e');
  std::filesystem::create_directories(deep);
  const auto sock = deep / "instance.sock";
  {
    velmoran::platform::SingleInstanceServer crashed;
    ASSERT_TRUE(crashed.start(sock, [](auto, auto) {}));
  }  // leaves no listener; a file may stay behind
  velmoran::platform::SingleInstanceServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.start(sock, [&](auto, auto) { ++calls; }));
  auto handed = velmoran::platform::single_instance_forward(sock, {"a"}, "/");
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(*handed);
  // The hand-over may return before the handler has run, so this polls for up to 100 × 10 ms, one
  // second, and stops at the first call.
  for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstanceTest, ConnectionsFromAnotherUserAreNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch users";
  // mkdtemp creates the directory for its owner only. Unless it is opened up, the other user would
  // fail on the path and never get as far as the check under test.
  chmod(dir_.c_str(), 0777);
  const auto sock = dir_ / "instance.sock";
  velmoran::platform::SingleInstanceServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.start(sock, [&](auto, auto) { ++calls; }));
  chmod(sock.c_str(), 0777);  // only the peer check stands between the other user and the instance
  pid_t pid = fork();
  if (pid == 0) {
    if (setuid(65534) != 0) _exit(10);
    auto r = velmoran::platform::single_instance_forward(sock, {"intruder"}, "/");
    // The exit codes keep the outcomes apart: 10 for a failed user switch, 0 for a served
    // hand-over, 1 for an error or a false answer. _exit also keeps the child from running the
    // test program's exit handlers.
    _exit(r && *r ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Leaves time for a wrongly accepted call to reach the handler before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
}
