// test-label: standins
// launchctl: the gui-domain calls the application makes, answered as the macOS tool answers them
// for the logged-in user.
#include <signal.h>

#include <thread>

#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

// Must match the text launchctl_main.cpp prints from usage(), which also follows the complaint
// about a bad target or subcommand.
const char* const kUsage = "Usage: launchctl <subcommand> ... | help [subcommand]\n";

// Gives each test a property list in its private state directory. It has no RunAtLoad, so
// bootstrap only registers the job and kickstart has to start it; the 600-second sleep keeps the
// process alive while the test looks at it.
class Launchctl : public StandinTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that dir_ names.
    StandinTest::SetUp();
    plist_ = (dir_ / "com.example.guard.plist").string();
    write_text("com.example.guard.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
               "<key>Label</key><string>com.example.guard</string>\n"
               "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array>\n"
               "</dict></plist>\n");
  }
  std::string plist_;
};

TEST_F(Launchctl, LoadsStartsAndUnloadsAJob) {
  const std::string missing = "Could not find service \"com.example.guard\" in domain for user gui: 501\n";
  const std::string bootstrap_failed =
      "Bootstrap failed: 5: Input/output error\nTry re-running the command as root for richer errors.\n";
  // The same unloaded job gives status 3 when booted out by label but 5 when booted out by
  // property list. The second bootstrap fails because the label is already loaded, the third
  // because an absent file yields no label.
  check("launchctl",
        {
            {{"kickstart", "gui/501/com.example.guard"}, "", missing, 113},
            {{"print", "gui/501/com.example.guard"}, "", "Bad request.\n" + missing, 113},
            {{"bootout", "gui/501/com.example.guard"}, "", "Boot-out failed: 3: No such process\n", 3},
            {{"bootout", "gui/501", plist_}, "", "Boot-out failed: 5: Input/output error\n", 5},
            {{"bootstrap", "gui/501", plist_}, "", "", 0},
            {{"bootstrap", "gui/501", plist_}, "", bootstrap_failed, 5},
            {{"bootstrap", "gui/501", (dir_ / "absent.plist").string()}, "", bootstrap_failed, 5},
            {{"print", "gui/501/com.example.guard"},
             "gui/501/com.example.guard = {\n\tactive count = 0\n\tpath = " + plist_ + "\n\tstate = not running\n}\n",
             "",
             0},
            {{"kickstart", "gui/501/com.example.guard"}, "", "", 0},
        });
  // The job's program runs, detached, until the job is booted out.
  const int pid = read("launchctl.state.json")["services"]["gui/501/com.example.guard"]["pid"].get<int>();
  // Stops the test here because kill() with pid 0 addresses the caller's own process group, so the
  // probe below would succeed without any job.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  // Without -k, kickstart leaves a running job alone, so -p prints the same pid.
  check("launchctl", {
                         {{"print", "gui/501/com.example.guard"},
                          "gui/501/com.example.guard = {\n\tactive count = 1\n\tpath = " + plist_ +
                              "\n\tpid = " + std::to_string(pid) + "\n\tstate = running\n}\n",
                          "",
                          0},
                         {{"kickstart", "-p", "gui/501/com.example.guard"}, std::to_string(pid) + "\n", "", 0},
                         {{"bootout", "gui/501/com.example.guard"}, "", "", 0},
                     });
  // bootout sends SIGTERM without waiting for the exit, so poll for up to 6000 x 10 ms, one
  // minute.
  for (int i = 0; i < 6000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  // Once booted out, the label can be loaded again. "--wait" is read as the target, hence the
  // specifier error.
  check("launchctl", {
                         {{"bootstrap", "gui/501", plist_}, "", "", 0},
                         {{"bootout", "gui/501", plist_}, "", "", 0},
                         {{"bootout", "--wait", "gui/501/com.example.guard"},
                          "",
                          std::string("Unrecognized target specifier.\n") + kUsage,
                          64},
                         {{"frobnicate"}, "", std::string("Unrecognized subcommand: frobnicate\n") + kUsage, 64},
                         {{}, "", kUsage, 64},
                     });
}

// Loads the job as the user, then repeats the bootstrap through osascript so that it fails as
// already loaded under administrator rights.
TEST_F(Launchctl, RootRunsLeaveOutTheHint) {
  ASSERT_EQ(run("launchctl", {"bootstrap", "gui/501", plist_}).exit_code, 0);
  const auto again =
      run("osascript", {"-e", admin_applescript(shell_line("launchctl", {"bootstrap", "gui/501", plist_}))});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.exit_code, 1);
  // The range runs from 0 to the length of the whole AppleScript text. The 5 in parentheses is
  // launchctl's status, while osascript itself exits with 1.
  EXPECT_EQ(again.err,
            "0:" + std::to_string(admin_applescript(shell_line("launchctl", {"bootstrap", "gui/501", plist_})).size()) +
                ": execution error: Bootstrap failed: 5: Input/output error (5)\n");
}

}  // namespace
}  // namespace velmoran::standins::conformance
