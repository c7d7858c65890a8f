// test-label: shell
#include "app/platform/process/identity.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/platform/process/process.h"

using velmoran::platform::process_identity;
using velmoran::platform::process_is;
using velmoran::platform::process_lives;
using velmoran::platform::ProcessIdentity;

TEST(ProcessIdentity, NamesTheRunningProcessAndRefusesAnotherStartOrExecutable) {
  velmoran::platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  auto child = velmoran::platform::Child::spawn(spec, false);
  ASSERT_TRUE(child);
  // The fork's image is replaced by exec shortly after spawn; wait for the executable to be the one asked for.
  std::optional<ProcessIdentity> id;
  for (int i = 0; i < 200; ++i) {
    id = process_identity(child->pid());
    if (id && std::filesystem::equivalent(id->executable, "/bin/sleep")) break;
    usleep(10000);
  }
  ASSERT_TRUE(id);
  EXPECT_TRUE(process_is(*id));
  EXPECT_TRUE(process_is({id->pid, "/bin/sleep", id->start_ticks}));  // a link to the same file counts

  ProcessIdentity reused = *id;  // the same pid, started at another moment: a pid reused by someone else
  reused.start_ticks += 1;
  EXPECT_FALSE(process_is(reused));
  EXPECT_FALSE(process_lives(reused));
  ProcessIdentity other_program = *id;
  other_program.executable = "/bin/sh";
  EXPECT_FALSE(process_is(other_program));
  // Whether it lives does not depend on where its executable is now (an update may move it aside).
  EXPECT_TRUE(process_lives(*id));
  EXPECT_TRUE(process_lives(other_program));

  // Killed and not yet reaped (a zombie): it no longer lives, and no longer holds anything.
  ::kill(id->pid, SIGKILL);
  bool zombie = false;
  for (int i = 0; i < 500 && !zombie; ++i) {
    std::ifstream stat("/proc/" + std::to_string(id->pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    zombie = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    if (!zombie) usleep(10000);
  }
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(process_lives(*id));
  EXPECT_FALSE(process_is(*id));

  child->kill_group();
  EXPECT_FALSE(process_identity(id->pid));
  EXPECT_FALSE(process_is(*id));
}

TEST(ProcessIdentity, NoneForPidsThatCannotBeRead) {
  EXPECT_FALSE(process_identity(0));
  EXPECT_FALSE(process_identity(-1));
  const auto self = process_identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
}
