// test-label: shell
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "app/data/data_dir.h"
#include "app/data/instance_lock.h"
#include "app/data/test_home.h"
#include "app/language/message_language.h"

using namespace velmoran::app;
using velmoran::app::test_support::mode_of;
using velmoran::app::test_support::TempHome;
using velmoran::app::test_support::write_file;

// Runs app_data_dir over absolute, empty and relative values of HOME and finally with HOME unset.
// TempHome puts the earlier value back at the end, so the changes made here don't leak into other
// tests.
TEST(AppDataDir, FollowsHomeOnlyWhenAbsolute) {
  TempHome guard;
  struct Case {
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/Users/ann", "/Users/ann/Library/Application Support/com.norvale.velmoran"},
      {"/Users/ann/", "/Users/ann/Library/Application Support/com.norvale.velmoran"},
      {"/", "/Library/Application Support/com.norvale.velmoran"},
      {"", std::nullopt},
      {"relative/home", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home, 1);
    auto got = app_data_dir();
    if (c.want) {
      ASSERT_TRUE(got) << c.home;
      // Normalizing first lets a HOME with a trailing slash, or "/" itself, compare equal to the
      // plainly written path.
      EXPECT_EQ(got->lexically_normal().string(), *c.want) << c.home;
    } else {
      EXPECT_FALSE(got) << c.home;
    }
  }
  unsetenv("HOME");
  EXPECT_FALSE(app_data_dir());
}

// The tests compare exact message texts, so the language is fixed to English before each one and
// set to "zh" afterwards. The data directory has to be created here because acquire_instance_lock
// doesn't create it.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.data_dir());
    set_message_language("en");
  }
  void TearDown() override { set_message_language("zh"); }
  TempHome home_;
};

// Two attempts within one process do conflict: each open() makes its own file description, and
// flock sets those against each other even under the same pid. The refused attempts close their
// own descriptors, which leaves the first lock in place until first->close().
TEST_F(InstanceLockTest, SecondHolderIsRefusedWithWouldBlockUntilTheFirstCloses) {
  auto first = acquire_instance_lock(home_.data_dir());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(mode_of(home_.data_dir() / "app.lock"), 0600u);
  auto second = acquire_instance_lock(home_.data_dir());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, velmoran::core::IoErrorKind::WouldBlock);
  EXPECT_EQ(second.error().to_string(), "Another Velmoran instance is already running or starting");
  set_message_language("zh");
  EXPECT_EQ(acquire_instance_lock(home_.data_dir()).error().to_string(), "另一个 Velmoran 实例正在运行或启动");
  first->close();
  EXPECT_TRUE(acquire_instance_lock(home_.data_dir()));
}

// After the first release the directory can be locked again, and the second release must leave
// that new lock alone.
TEST_F(InstanceLockTest, HeldLockFreesTheDirectoryOnFirstReleaseOnly) {
  auto taken = acquire_instance_lock(home_.data_dir());
  ASSERT_TRUE(taken) << taken.error().to_string();
  HeldInstanceLock held(std::move(*taken));
  EXPECT_TRUE(held.held());
  EXPECT_FALSE(acquire_instance_lock(home_.data_dir()));
  held.release();
  EXPECT_FALSE(held.held());
  // The kernel hands out the lowest free descriptor number, so this lock probably gets the number
  // just released. A second release that closed the old number would then drop this lock, and the
  // last expectation would fail.
  auto next = acquire_instance_lock(home_.data_dir());
  ASSERT_TRUE(next);
  held.release();  // must not close a descriptor it no longer owns
  EXPECT_FALSE(acquire_instance_lock(home_.data_dir()));
}

// The forked child inherits the parent's descriptor but opens app.lock anew, so it competes as a
// separate holder. It reports through its exit status, 0 meaning a WouldBlock refusal.
TEST_F(InstanceLockTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  auto held = acquire_instance_lock(home_.data_dir());
  ASSERT_TRUE(held);
  pid_t pid = fork();
  if (pid == 0) {
    auto r = acquire_instance_lock(home_.data_dir());
    // _exit skips destructors. An ordinary return would run the fixture's cleanup in the child and
    // delete the directory that the parent still uses.
    _exit(!r && r.error().kind == velmoran::core::IoErrorKind::WouldBlock ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Goes through pid file contents that must refuse the start and then those that must not. The
// flock is free at the start of each attempt, so the outcome depends on app.pid alone.
TEST_F(InstanceLockTest, PidFileRefusesOnlyForALiveInstanceOfThisProgram) {
  const auto pid_file = home_.data_dir() / "app.pid";
  // This test process runs "this program": a pid file naming it is a live instance.
  const std::string self = std::to_string(getpid());
  // Surrounding blanks and a single leading plus are both accepted by the parser, so both
  // spellings name this process.
  for (const std::string& content : {" " + self + " \n", "+" + self}) {
    write_file(pid_file, content);
    auto r = acquire_instance_lock(home_.data_dir());
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().kind, velmoran::core::IoErrorKind::WouldBlock);
    EXPECT_EQ(r.error().to_string(),
              "Another Velmoran instance is running (pid " + self + "); exit it before launching");
  }
  set_message_language("zh");
  EXPECT_EQ(acquire_instance_lock(home_.data_dir()).error().to_string(),
            "另一个 Velmoran 实例正在运行 (pid " + self + ")，退出它后再启动");
  // The refusal leaves the lock free.
  std::filesystem::remove(pid_file);
  EXPECT_TRUE(acquire_instance_lock(home_.data_dir()));

  // Not an instance: another program under a reused pid, garbage, out-of-range numbers.
  // The child's exec closes its end of the pipe: once the read sees the end, it runs the other program.
  int exec_done[2];
  // Until its exec the child still runs the test's own executable and would count as a live
  // instance. The pipe makes the parent wait until that has passed.
  ASSERT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "600", nullptr);
    _exit(127);
  }
  // The parent's copy of the write end must go first, or the read below would never see the end of
  // the pipe.
  close(exec_done[1]);
  char ignored;
  while (read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(exec_done[0]);
  // The two large numbers fail at different limits: 2147483648 fits 32 unsigned bits but not a
  // positive int, while 4294967296 is already too big for the parser. Each lock taken in the loop
  // is released at the end of its round, before the next attempt.
  for (const std::string& content :
       std::vector<std::string>{std::to_string(other), "-" + self, "0", "2147483648", "4294967296", "pid",
                                std::string("\xff\xfe"), std::string()}) {
    write_file(pid_file, content);
    auto r = acquire_instance_lock(home_.data_dir());
    EXPECT_TRUE(r) << "content " << content;
  }
  // Without this the child would sleep on for up to 600 seconds; waitpid then reaps it.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// A directory can be opened read-only, but reading from it fails, which reaches the error path of
// the read loop. The error must not be WouldBlock, since callers take that kind to mean another
// instance.
TEST_F(InstanceLockTest, UnreadablePidFileFailsAndLeavesTheLockFree) {
  std::filesystem::create_directory(home_.data_dir() / "app.pid");
  auto r = acquire_instance_lock(home_.data_dir());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, velmoran::core::IoErrorKind::WouldBlock);
  std::filesystem::remove(home_.data_dir() / "app.pid");
  EXPECT_TRUE(acquire_instance_lock(home_.data_dir()));
}

// O_CREAT makes the file but not its parent directory, so open() fails with ENOENT and that
// surfaces as NotFound.
TEST_F(InstanceLockTest, MissingDataDirectoryIsNotCreated) {
  auto missing = home_.root() / "nowhere";
  auto r = acquire_instance_lock(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, velmoran::core::IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(missing));
}
