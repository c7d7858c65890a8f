// test-label: shell
#include "app/data/hygiene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "app/data/test_home.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
namespace fs = std::filesystem;

namespace {

// Checks and strips the time stamp of each line, so tests compare texts that do not depend on the
// clock. Only the first blank splits, as the text has blanks of its own.
std::vector<std::string> decision_lines(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(data_dir / "runtime/core-decision.log"));
  for (std::string line; std::getline(in, line);) {
    auto blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos);
    EXPECT_GT(std::stoll(line.substr(0, blank)), 1600000000000LL);  // a Unix time in ms
    out.push_back(line.substr(blank + 1));
  }
  return out;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so each gets its own TempHome. SetUp creates the
// data directory; tests that need it missing remove it first.
class HygieneTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(d()); }
  fs::path d() const { return home_.data_dir(); }
  TempHome home_;
};

TEST_F(HygieneTest, EligibleNames) {
  for (const char* yes : {"store.json", "Store.JSON", "a.yaml", "b.yml", "x.log", "s.json.bak", "s.yaml.bak",
                          "store.json.corrupt", "store.json.bak-123", "c.yaml.bak-1", "store.json.corrupt-99"})
    EXPECT_TRUE(eligible_private_name(yes)) << yes;
  // "store.jsonx" goes on after the suffix without a listed part, and "json" and "log" lack the
  // dot.
  for (const char* no : {"notes.txt", "json", "store.jsonx", "app.lock", "app.pid", "log"})
    EXPECT_FALSE(eligible_private_name(no)) << no;
}

TEST_F(HygieneTest, WalkTightensDataFilesAndLogsThemSortedByPath) {
  write_file(d() / "runtime/b.yaml", "x", 0644);
  write_file(d() / "a.json", "x", 0640);
  write_file(d() / "logs/2024-01-01.log", "x", 0604);
  // The set-user-ID bit makes the old mode 04644, and the log line must show it.
  write_file(d() / "Store.JSON", "x", 04644);
  write_file(d() / "notes.txt", "x", 0644);              // not a data file
  write_file(d() / "kept.json", "x", 0600);              // already private
  write_file(d() / "runtime/sub/deep.json", "x", 0644);  // no recursion
  write_file(home_.root() / "elsewhere.json", "x", 0644);
  fs::create_symlink(home_.root() / "elsewhere.json", d() / "link.json");
  chmod((d() / "logs").c_str(), 0755);

  auto lines = enforce_private_modes(d());
  // Uppercase sorts before lowercase by byte value: 'S' is 0x53 and 'a' is 0x61.
  const std::vector<std::string> want = {
      "permissions: tightened Store.JSON 0o4644 -> 0600",
      "permissions: tightened a.json 0o640 -> 0600",
      "permissions: tightened logs/2024-01-01.log 0o604 -> 0600",
      "permissions: tightened runtime/b.yaml 0o644 -> 0600",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(decision_lines(d()), want);
  EXPECT_EQ(mode_of(d() / "a.json"), 0600u);
  EXPECT_EQ(mode_of(d() / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(d() / "runtime/sub/deep.json"), 0644u);
  EXPECT_EQ(mode_of(home_.root() / "elsewhere.json"), 0644u);
  EXPECT_EQ(mode_of(d() / "logs"), 0700u);
}

// With runtime linked elsewhere, neither the link's target nor the file in it may change mode, and
// no line is answered.
TEST_F(HygieneTest, WalkDoesNotDescendThroughALinkedSubdirectory) {
  fs::create_directories(home_.root() / "outside");
  write_file(home_.root() / "outside/secret.json", "x", 0644);
  chmod((home_.root() / "outside").c_str(), 0755);
  fs::create_directory_symlink(home_.root() / "outside", d() / "runtime");
  EXPECT_TRUE(enforce_private_modes(d()).empty());
  EXPECT_EQ(mode_of(home_.root() / "outside/secret.json"), 0644u);
  EXPECT_EQ(mode_of(home_.root() / "outside"), 0755u);
}

// Three outcomes are told apart: the old bits for a changed file, an empty optional for one
// already 0600, an error for a pipe or a link.
TEST_F(HygieneTest, TightenFileModeReportsWhatItChanged) {
  using velmoran::core::fs::tighten_file_mode;
  write_file(d() / "a", "x", 0644);
  write_file(d() / "b", "x", 0600);
  write_file(d() / "c", "x", 04755);
  auto a = tighten_file_mode(d() / "a");
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, 0644u);
  auto b = tighten_file_mode(d() / "b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  auto c = tighten_file_mode(d() / "c");
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ(**c, 04755u);
  EXPECT_EQ(mode_of(d() / "c"), 0600u);

  // A plain open of a pipe for reading waits for a writer, so a blocking open would hang the test
  // here.
  ASSERT_EQ(mkfifo((d() / "pipe").c_str(), 0644), 0);  // must not block
  auto p = tighten_file_mode(d() / "pipe");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "expected a regular file");
  EXPECT_EQ(mode_of(d() / "pipe"), 0644u);
  fs::create_symlink(d() / "a", d() / "link");
  // The target is widened again, as it was tightened above; a followed link would show as 0600.
  chmod((d() / "a").c_str(), 0644);
  EXPECT_FALSE(tighten_file_mode(d() / "link"));
  EXPECT_EQ(mode_of(d() / "a"), 0644u);
}

TEST_F(HygieneTest, TrimLogTailKeepsTheLastQuarterMebibyteAtACharacterBoundary) {
  const auto log = d() / "webview.log";
  // Exactly at the limit the content stays whole, yet the mode still goes from 0644 to 0600.
  write_file(log, std::string(kLogTailLimit, 'a'), 0644);
  ASSERT_TRUE(trim_log_tail(log));
  EXPECT_EQ(read_file(log).size(), kLogTailLimit);
  EXPECT_EQ(mode_of(log), 0600u);

  write_file(log, "X" + std::string(kLogTailLimit, 'b'), 0644);
  ASSERT_TRUE(trim_log_tail(log));
  EXPECT_EQ(read_file(log), std::string(kLogTailLimit, 'b'));

  // The kept part begins with the last two bytes of a three-byte character: they are dropped.
  const std::string euro = "\xE2\x82\xAC";
  // The file is 4 + 3 + 262142 = 262149 bytes, so the cut falls at offset 5, just past E2. The
  // remaining 82 AC go too, which leaves 262142 bytes.
  std::string content = "head" + euro + std::string(kLogTailLimit - 2, 'c');
  write_file(log, content, 0600);
  ASSERT_TRUE(trim_log_tail(log));
  EXPECT_EQ(read_file(log), std::string(kLogTailLimit - 2, 'c'));

  EXPECT_FALSE(trim_log_tail(d() / "missing.log"));
  // The link points to a log that exists, so the failure comes from the link itself.
  fs::create_symlink(log, d() / "linked.log");
  auto linked = trim_log_tail(d() / "linked.log");
  EXPECT_FALSE(linked);
}

// A log another process keeps appending to is cut in the file itself: the writer's next line lands
// right after the kept tail, with no hole before it.
TEST_F(HygieneTest, TrimInPlaceKeepsTheTailUnderAnAppendingWriter) {
  const auto log = d() / "core-stdio.log";
  write_file(log, "X" + std::string(kLogTailLimit, 'b'), 0600);
  // This descriptor stays open across the cut; O_APPEND sends each write to the current end of the
  // file, which is why no hole appears.
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(trim_log_tail_in_place(log));
  ASSERT_EQ(::write(writer, "next\n", 5), 5);
  ::close(writer);
  EXPECT_EQ(read_file(log), std::string(kLogTailLimit, 'b') + "next\n");
  // Cut again: the last quarter mebibyte, the writer's line at its end.
  ASSERT_TRUE(trim_log_tail_in_place(log));
  // The file had grown to 262149 bytes, so its five oldest go.
  EXPECT_EQ(read_file(log), std::string(kLogTailLimit - 5, 'b') + "next\n");
  EXPECT_FALSE(trim_log_tail_in_place(d() / "missing.log"));
}

TEST_F(HygieneTest, LegacyDirectoryIsRenamedWhenTheDataDirectoryIsMissing) {
  fs::remove_all(d());
  const auto legacy = d().parent_path() / "com.velmoran.app";
  write_file(legacy / "store.json", "{}");
  // Captured stderr shows the one log line of a whole move; a merge writes none.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(migrate_legacy_data_dir(d()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[velmoran] migrated legacy data dir -> " + d().string() + "\n");
  EXPECT_EQ(read_file(d() / "store.json"), "{}");
  EXPECT_FALSE(fs::exists(legacy));
}

// store.json exists on both sides and stays on both; traffic-stats.json exists only in the legacy
// directory and is moved.
TEST_F(HygieneTest, LegacyDirectoryIsMergedWithoutReplacingAnything) {
  const auto legacy = d().parent_path() / "com.velmoran.app";
  write_file(d() / "store.json", "new");
  write_file(legacy / "store.json", "old");
  write_file(legacy / "traffic-stats.json", "stats");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(migrate_legacy_data_dir(d()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(d() / "store.json"), "new");
  EXPECT_EQ(read_file(d() / "traffic-stats.json"), "stats");
  EXPECT_EQ(read_file(legacy / "store.json"), "old");
}

TEST_F(HygieneTest, LegacyPathThatIsALinkOrAFileIsLeftAlone) {
  fs::remove_all(d());
  const auto target = home_.root() / "someone-elses";
  write_file(target / "store.json", "theirs");
  const auto legacy = d().parent_path() / "com.velmoran.app";
  fs::create_directory_symlink(target, legacy);
  EXPECT_FALSE(migrate_legacy_data_dir(d()));
  EXPECT_FALSE(fs::exists(d()));
  EXPECT_TRUE(fs::is_symlink(legacy));
  // Removes the link, not its target, to make room for a plain file of the same name.
  fs::remove(legacy);
  write_file(legacy, "a file");
  EXPECT_FALSE(migrate_legacy_data_dir(d()));
  EXPECT_FALSE(fs::exists(d()));
}
