// test-label: shell
#include "app/platform/process/identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/process/process.h"

using velmoran::platform::process_identity;
using velmoran::platform::process_is;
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
  ProcessIdentity other_program = *id;
  other_program.executable = "/bin/sh";
  EXPECT_FALSE(process_is(other_program));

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
