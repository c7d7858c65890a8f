// test-label: shell
#include "app/data/log_prune.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "app/data/test_home.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
namespace fs = std::filesystem;

// Fixes the epoch at 0 and checks a date on each side of it. 2000-03-01 opens an era, so its
// number is simply 5 * 146097 - 719468 = 11017.
TEST(LogPrune, DayNumbers) {
  EXPECT_EQ(day_number(1970, 1, 1), 0);
  EXPECT_EQ(day_number(2000, 3, 1), 11017);
  EXPECT_EQ(day_number(1969, 12, 31), -1);
  EXPECT_EQ(day_number(2025, 3, 10) - day_number(2025, 3, 3), 7);
  EXPECT_EQ(day_number(2024, 3, 1) - day_number(2024, 2, 28), 2);  // leap year
}

// A name counts as a daily log when it has exactly three numeric parts before a final ".log".
// Month 13 with day 0 is accepted on purpose of the table, while a doubled plus, a fourth part, a
// year above the signed 32-bit maximum and invalid UTF-8 are not.
TEST(LogPrune, DailyLogNames) {
  struct Case {
    const char* name;
    std::optional<std::array<std::int64_t, 3>> date;
  } cases[] = {
      {"2025-03-10.log", std::array<std::int64_t, 3>{2025, 3, 10}},
      {"2025-3-3.log", std::array<std::int64_t, 3>{2025, 3, 3}},
      {"+2025-03-03.log", std::array<std::int64_t, 3>{2025, 3, 3}},
      {"2025-13-00.log", std::array<std::int64_t, 3>{2025, 13, 0}},
      {"notes.log", std::nullopt},
      {"2025-03-03.log.1", std::nullopt},
      {"2025-03-03-extra.log", std::nullopt},
      {"2025-03.log", std::nullopt},
      {".log", std::nullopt},
      {"kernel-guard.log", std::nullopt},
      {"2025--03.log", std::nullopt},
      {"++2025-03-03.log", std::nullopt},
      {"2147483648-01-01.log", std::nullopt},
      {"2025-03-\xff.log", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_daily_log_name(c.name);
    ASSERT_EQ(got.has_value(), c.date.has_value()) << c.name;
    if (got) {
      EXPECT_EQ((std::array<std::int64_t, 3>{got->year, got->month, got->day}), *c.date) << c.name;
    }
  }
}

// Files start out as 0644, so a file that a pass has tightened can be told from one it left alone.
// dir_ must stay declared after home_, because its initializer uses it.
class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void make(const std::string& name) { write_file(dir_ / name, "x", 0644); }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  TempHome home_;
  fs::path dir_ = home_.data_dir() / "logs";
};

// The three passes share one directory, so each works on what the one before left.
TEST_F(PruneTest, RetentionKeepsTodayAndThePreviousDaysAndFutureFiles) {
  for (auto n : {"2025-03-04.log", "2025-03-03.log", "2025-03-11.log", "2025-03-10.log", "notes.log", "2024-12-31.log",
                 "kernel-guard.log"})
    make(n);
  // Seven days reach back from 10 March to 4 March: that file stays and is tightened to 0600, and
  // 3 March goes. notes.log has no date, so it keeps both its place and its mode.
  prune_log_dir(dir_, 7, {2025, 3, 10});
  EXPECT_EQ(left(), (std::set<std::string>{"2025-03-04.log", "2025-03-11.log", "2025-03-10.log", "notes.log",
                                           "kernel-guard.log"}));
  EXPECT_EQ(mode_of(dir_ / "2025-03-04.log"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "notes.log"), 0644u);

  // One day keeps today's file, since 10 < 10 + 1 holds.
  prune_log_dir(dir_, 1, {2025, 3, 10});
  EXPECT_EQ(left(), (std::set<std::string>{"2025-03-11.log", "2025-03-10.log", "notes.log", "kernel-guard.log"}));
  // With zero days 10 < 10 + 0 is false, so today's file goes too, while the file of 11 March
  // still stays.
  prune_log_dir(dir_, 0, {2025, 3, 10});
  EXPECT_EQ(left(), (std::set<std::string>{"2025-03-11.log", "notes.log", "kernel-guard.log"}));
}

// The pipe's date lies in the future, so it takes the branch that tightens the mode. An ordinary
// open of a pipe with no peer could hang there. The pass must still finish and delete the old
// file, and the pipe keeps 0644 because it isn't a regular file.
TEST_F(PruneTest, APipeNamedLikeADailyLogDoesNotBlockThePass) {
  ASSERT_EQ(mkfifo((dir_ / "2099-01-01.log").c_str(), 0644), 0);
  make("2000-01-01.log");
  prune_log_dir(dir_, 7, {2025, 3, 10});
  EXPECT_EQ(left(), (std::set<std::string>{"2099-01-01.log"}));
  EXPECT_EQ(mode_of(dir_ / "2099-01-01.log"), 0644u);
}

// The pass returns when the directory can't be opened, and it must not create it either.
TEST_F(PruneTest, MissingDirectoryIsNoError) {
  fs::remove_all(dir_);
  prune_log_dir(dir_, 7, {2025, 3, 10});
  EXPECT_FALSE(fs::exists(dir_));
}
