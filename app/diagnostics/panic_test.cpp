// test-label: shell
#include "app/diagnostics/panic.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/data/test_home.h"
#include "core/random/random.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
namespace fs = std::filesystem;

// Pins the format of a panic line, the names threads carry in it, and how the log file is created,
// appended to and kept private. The file tests work inside a temporary home and read the log back
// once write_panic_log has returned. The last test lets a child process die through the installed
// hook and then checks, from the parent, the line the child left on disk.
TEST(PanicLog, LineFormat) {
  PanicInfo info{"Failed to setup app: busy", "app/entry.cpp:12:5"};
  EXPECT_EQ(format_panic_line(1700000000123, "main", info),
            "[1700000000123] thread 'main' panicked at app/entry.cpp:12:5: Failed to setup app: busy\n");
  // A time before the epoch is clamped: -5 prints as 0.
  EXPECT_EQ(format_panic_line(-5, "<unnamed>", info).substr(0, 4), "[0] ");
}

TEST(PanicLog, ThreadNames) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    set_current_thread_name("deep-link-import");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "deep-link-import");
}

TEST(PanicLog, AppendsPrivateLinesAndCreatesTheDirectory) {
  TempHome home;
  const auto log = home.data_dir() / "panic.log";
  write_panic_log({"first", "a.cpp:1:1"}, home.data_dir());
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(mode_of(log), 0600u);
  // Loosening the mode by hand shows that a later write puts 0600 back on an existing file, not
  // only on one it creates.
  chmod(log.c_str(), 0644);
  // This thread is never named, so its line must carry <unnamed>.
  std::thread([&] { write_panic_log({"second", "b.cpp:2:3"}, home.data_dir()); }).join();
  const std::string content = read_file(log);
  EXPECT_EQ(mode_of(log), 0600u);
  auto first = content.find("] thread 'main' panicked at a.cpp:1:1: first\n");
  auto second = content.find("] thread '<unnamed>' panicked at b.cpp:2:3: second\n");
  ASSERT_NE(first, std::string::npos) << content;
  ASSERT_NE(second, std::string::npos) << content;
  EXPECT_LT(first, second);
  EXPECT_EQ(content.front(), '[');
}

TEST(PanicLog, LinkedLogAndMissingDataDirectoryWriteNothing) {
  TempHome home;
  fs::create_directories(home.data_dir());
  write_file(home.root() / "target", "untouched", 0644);
  fs::create_symlink(home.root() / "target", home.data_dir() / "panic.log");
  write_panic_log({"x", "a:1:1"}, home.data_dir());
  EXPECT_EQ(read_file(home.root() / "target"), "untouched");
  // The mode is checked as well as the text: a write that followed the link could tighten the
  // target to 0600 without adding anything.
  EXPECT_EQ(mode_of(home.root() / "target"), 0644u);
  write_panic_log({"x", "a:1:1"}, std::nullopt);  // nothing to write to, and no crash
}

// A process without entropy ends as a panic: status 101 and its line in panic.log, never an id or
// secret drawn from a weaker source.
TEST(PanicLogDeathTest, NoEntropyIsAPanicWithItsLine) {
  TempHome home;
  const auto log = home.data_dir() / "panic.log";
  // The statement runs in a child process, so the hook is installed only there and the parent
  // survives to read the log.
  EXPECT_EXIT(
      {
        install_panic_hook(home.data_dir());
        unsigned char b[16];
        velmoran::core::random::detail::fill_with([](std::span<unsigned char>) { return false; }, b);
      },
      testing::ExitedWithCode(kPanicExitStatus), "velmoran fatal: the system has no entropy");
  EXPECT_NE(read_file(log).find("panicked at "), std::string::npos);
  EXPECT_NE(read_file(log).find(": the system has no entropy"), std::string::npos) << read_file(log);
}
