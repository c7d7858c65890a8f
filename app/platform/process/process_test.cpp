// test-label: shell
#include "app/platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using velmoran::platform::ProcessSpec;
using velmoran::platform::run_process;

namespace {
ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}
}  // namespace

TEST(RunProcess, FeedsInputAndCollectsBothStreamsAndStatus) {
  auto spec = sh("cat; echo oops >&2; exit 7");
  spec.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto r = run_process(spec, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, spec.stdin_data);
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->success());
}

// A child that writes without end past the cap keeps only the cap of each stream in memory, is
// still read to its end (never blocked on a full pipe) and reports its own status.
TEST(RunProcess, KeepsAtMostTheCapOfEachStream) {
  auto spec = sh("head -c 3000000 /dev/zero; head -c 100 /dev/zero >&2; exit 3");
  spec.output_cap = 1u << 20;
  auto r = run_process(spec, 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_TRUE(r->out_cut);
  EXPECT_EQ(r->err.size(), 100u);
  EXPECT_FALSE(r->err_cut);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, ReportsTheSignalAndTheCoreDump) {
  auto plain = run_process(sh("kill -TERM $$"), 10s);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->signal, SIGTERM);
  EXPECT_FALSE(plain->core_dumped);

  // With a core size limit the abort leaves a dump (written into a directory of the test's own).
  char dir[] = "/tmp/velmoran-core-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto spec = sh("ulimit -c unlimited && exec /bin/sh -c 'kill -ABRT $$'");
  spec.cwd = dir;
  auto dumped = run_process(spec, 10s);
  ASSERT_TRUE(dumped) << dumped.error();
  EXPECT_EQ(dumped->signal, SIGABRT);
  EXPECT_TRUE(dumped->core_dumped);
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, DeadlineKillsTheWholeGroupIncludingGrandchildren) {
  const std::string marker = "/tmp/velmoran-process-test-" + std::to_string(getpid());
  // The grandchild would write the marker after 2 s if it survived the kill of the group.
  auto spec = sh("(sleep 2; touch " + marker + ") & echo $!; sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(spec, 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const int grandchild = std::stoi(r->out);
  std::this_thread::sleep_for(100ms);
  // Gone, or a zombie waiting for a reaper: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid_field, comm, state;
  if (stat >> pid_field >> comm >> state) {
    EXPECT_EQ(state, "Z") << "grandchild survived";
  }
  std::this_thread::sleep_for(2200ms);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
}

TEST(RunProcess, ChildInheritsNoDescriptorsBeyondItsStandardStreams) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto r = run_process(sh("ls /proc/self/fd"), 10s);
  close(leaked);
  ASSERT_TRUE(r) << r.error();
  // 0, 1, 2 and the descriptor ls itself opens to list the directory.
  int count = 0;
  for (char c : r->out) count += c == '\n';
  EXPECT_LE(count, 4) << r->out;
}

TEST(RunProcess, TheInheritedDescriptorIsTheChildsThirdAndReachesItsChildrenToo) {
  int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec: still closed in the child
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  auto spec = sh("echo from-child >&3; /bin/sh -c 'echo from-grandchild >&3'; ls /proc/self/fd");
  spec.inherited_fd = pipe_fds[1];
  auto r = run_process(spec, 10s);
  close(pipe_fds[1]);
  close(leaked);
  ASSERT_TRUE(r) << r.error();
  char buf[128] = {};
  const auto got = read(pipe_fds[0], buf, sizeof buf - 1);
  close(pipe_fds[0]);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "from-child\nfrom-grandchild\n");
  // 0, 1, 2, 3 and the descriptor ls itself opens to list the directory.
  int count = 0;
  for (char c : r->out) count += c == '\n';
  EXPECT_LE(count, 5) << r->out;
}

TEST(RunProcess, ChildRunsInItsOwnProcessGroup) {
  auto r = run_process(sh("ps -o pgid= -p $$; echo $$"), 10s);
  ASSERT_TRUE(r) << r.error();
  auto nl = r->out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(std::stoi(r->out.substr(0, nl)), std::stoi(r->out.substr(nl + 1)));
  EXPECT_NE(std::stoi(r->out.substr(0, nl)), getpgrp());
}

TEST(RunProcess, MissingProgramIsAnError) {
  ProcessSpec s;
  s.program = "/nonexistent/tool";
  auto r = run_process(s, 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/tool"), std::string::npos);
}
