// test-label: monitor
#include "core/traffic_stats/traffic_stats_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/fs/fault.h"
#include "core/traffic_stats/test_support.h"

namespace velmoran::core::traffic_stats {
namespace {

using namespace std::chrono_literals;
using test_support::en;
using test_support::zh;
using testing::conn;
using testing::Harness;
using testing::ScopedTimeZone;
using testing::utc;

class TrafficStats : public ::testing::Test {
 protected:
  ScopedTimeZone tz_{"UTC0"};
  Harness h_;
};

TEST_F(TrafficStats, RecordedFrameIsWrittenByteForByte) {
  h_.load();
  EXPECT_FALSE(std::filesystem::exists(h_.file()));  // nothing to write at start
  h_.frame({conn("c1", 1000, 10, "example.com", "Node A"), conn("c2", 0, 5, "10.0.0.1", "DIRECT")});
  h_.store->record_now(false);
  EXPECT_EQ(h_.contents(), R"({"basis":{"c1":{"up":1000,"down":10},"c2":{"up":0,"down":5}},)"
                           R"("days":{"2025-03-07":{"domains":{"10.0.0.1":[0,5],"example.com":[1000,10]},)"
                           R"("nodes":{"DIRECT":[0,5],"Node A":[1000,10]}}},"paused":false,"rebaseline":false})");
  EXPECT_EQ(core::fs::testing::mode_of(h_.file()), 0600u);

  // What was written is what the next start reads; nothing is counted twice.
  h_.load();
  h_.frame({conn("c1", 1500, 10), conn("c2", 0, 5, "10.0.0.1", "DIRECT")});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{1500, 10}));
  EXPECT_EQ(h_.domain("2025-03-07", "Node A", true), (ByteCount{1500, 10}));
  EXPECT_EQ(h_.domain("2025-03-07", "10.0.0.1"), (ByteCount{0, 5}));
}

TEST_F(TrafficStats, CountsGrowthOfEachConnectionAgainstItsBasis) {
  h_.load();
  const std::string id128(128, 'i');
  const std::string id129(129, 'j');
  h_.frame({conn("c1", 200, 40), conn(id128, 10, 0, "long.example"), conn(id129, 10, 0, "longer.example")});
  h_.frame({conn("c1", 100, 50), conn(id128, 15, 0, "long.example"), conn(id129, 20, 0, "longer.example")});
  // Counters that went back add nothing and only reset the basis.
  h_.frame({conn("c1", 150, 50), conn(id128, 15, 0, "long.example"), conn(id129, 30, 0, "longer.example")});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{250, 50}));
  EXPECT_EQ(h_.domain("2025-03-07", "long.example"), (ByteCount{15, 0}));
  EXPECT_EQ(h_.domain("2025-03-07", "longer.example"), std::nullopt);  // ids over 128 bytes are not tracked

  // A connection missing from a frame leaves the basis; when it shows again it counts from zero.
  h_.frame({conn("c1", 150, 50)});
  h_.frame({conn("c1", 150, 50), conn(id128, 16, 0, "long.example")});
  EXPECT_EQ(h_.domain("2025-03-07", "long.example"), (ByteCount{31, 0}));
}

TEST_F(TrafficStats, UsesOnlyTheFirst8192ConnectionsOfAFrame) {
  h_.load();
  auto range = [](int from, int to) {
    std::vector<ConnectionSample> v;
    for (int i = from; i < to; ++i) v.push_back(conn("c" + std::to_string(i), 1, 0));
    return v;
  };
  h_.frame(range(8192, 10000));  // 1808 new connections
  h_.frame(range(0, 10000));     // the first 8192 are used; 8192..9999 are not counted but stay open
  h_.frame(range(8192, 10000));  // back in the window: their basis is still there, nothing is new
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{1808 + 8192, 0}));
  // Past the window a connection that grew is counted once it is back, from its old basis.
  auto grown = range(8192, 10000);
  grown[0].upload = 5;
  h_.frame(range(0, 10000));  // c0..c8191 left in the frame before: they count from zero again
  h_.frame(grown);
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{1808 + 8192 + 8192 + 4, 0}));
  // A connection first seen past the window has no basis: once in the window it counts in full.
  auto late = range(8192, 10000);                         // as before: nothing new
  for (auto& c : range(20000, 26400)) late.push_back(c);  // 6384 new in the window, 16 past it
  late.push_back(conn("late", 7, 0));
  h_.frame(late);
  h_.frame({conn("late", 7, 0)});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{1808 + 8192 + 8192 + 4 + 6384 + 7, 0}));
}

// The basis keeps the connections past a frame's window too, so it can hold more ids than a load
// keeps: the next start then takes its first frame as the new basis instead of counting every open
// connection again from zero. A basis a load keeps counts the growth of that first frame at once.
TEST_F(TrafficStats, ARestartWithMoreOpenConnectionsThanTheBasisKeepsCountsNoneTwice) {
  for (const int open : {8192, 10000}) {
    SCOPED_TRACE(open);
    std::filesystem::remove(h_.file());
    h_.load();
    std::vector<ConnectionSample> frame;
    for (int i = 0; i < open; ++i) frame.push_back(conn("c" + std::to_string(i), 1000, 0));
    h_.frame(frame);
    std::reverse(frame.begin(), frame.end());  // the engine lists them in another order
    h_.frame(frame);
    const std::uint64_t counted = std::uint64_t(open) * 1000;
    ASSERT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{counted, 0}));
    ASSERT_TRUE(h_.store->record_now(true));

    h_.load();
    frame[0].upload = 1500;
    h_.frame(frame);
    h_.frame(frame);
    frame[0].upload = 2000;
    h_.frame(frame);
    const std::uint64_t grown = open > 8192 ? 500 : 1000;  // a new basis takes the first frame's growth
    EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{counted + grown, 0}));
  }
}

TEST_F(TrafficStats, RecordingMovesToTheNewDateAtLocalMidnight) {
  ScopedTimeZone eastern("EST5EDT,M3.2.0,M11.1.0");
  h_.wall = utc(2025, 3, 10, 3, 59);  // 23:59 EDT on the day daylight saving began
  h_.load();
  h_.frame({conn("c1", 100, 1)});
  h_.wall = utc(2025, 3, 10, 4, 1);  // 00:01 the next local day
  h_.frame({conn("c1", 150, 1), conn("c2", 7, 0, "other.example")});
  EXPECT_EQ(h_.day_keys(), (std::vector<std::string>{"2025-03-09", "2025-03-10"}));
  EXPECT_EQ(h_.domain("2025-03-09", "example.com"), (ByteCount{100, 1}));
  EXPECT_EQ(h_.domain("2025-03-10", "example.com"), (ByteCount{50, 0}));
  EXPECT_EQ(h_.domain("2025-03-10", "other.example"), (ByteCount{7, 0}));

  // Thirty local dates stay; a frame on the 31st removes the first one.
  h_.wall = utc(2025, 4, 8, 12);  // 2025-04-08 local: its window starts 2025-03-10
  h_.frame({conn("c1", 150, 1)});
  EXPECT_EQ(h_.day_keys(), (std::vector<std::string>{"2025-03-10", "2025-04-08"}));
  h_.store->record_now(true);
  EXPECT_EQ(h_.contents().find("2025-03-09"), std::string::npos);
}

TEST_F(TrafficStats, AClockSteppingBackKeepsTheDayItLeft) {
  // 00:30 on the 8th in UTC; the zone then moves westward, so the local date is the 7th again.
  h_.wall = utc(2025, 3, 8, 0, 30);
  h_.load();
  h_.frame({conn("c1", 100, 0)});
  h_.frame({conn("c1", 150, 0)});
  ScopedTimeZone western("EST5");
  h_.frame({conn("c1", 170, 0)});
  h_.store->record_now(true);
  EXPECT_EQ(h_.day_keys(), (std::vector<std::string>{"2025-03-07", "2025-03-08"}));
  EXPECT_EQ(h_.domain("2025-03-08", "example.com"), (ByteCount{150, 0}));
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{20, 0}));
  auto written = parse_stats_file(h_.contents());
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->days.contains("2025-03-08"));
}

TEST_F(TrafficStats, PauseIgnoresFramesAndResumingStartsFromANewBasis) {
  h_.load();
  h_.frame({conn("c1", 100, 0)});
  ASSERT_TRUE(h_.store->set_paused(true));
  EXPECT_TRUE(h_.store->paused());
  EXPECT_NE(h_.contents().find(R"("paused":true,"rebaseline":true})"), std::string::npos);
  h_.frame({conn("c1", 300, 0)});
  ASSERT_TRUE(h_.store->set_paused(false));
  h_.frame({conn("c1", 400, 0)});  // only the new basis
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{100, 0}));
  h_.frame({conn("c1", 450, 0)});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{150, 0}));

  // A request for the current value changes nothing but still writes the file.
  std::filesystem::remove(h_.file());
  ASSERT_TRUE(h_.store->set_paused(false));
  EXPECT_NE(h_.contents().find(R"("paused":false,"rebaseline":false})"), std::string::npos);
  h_.frame({conn("c1", 460, 0)});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{160, 0}));
}

TEST_F(TrafficStats, ClearEmptiesEverythingKeepsPausedAndRebaselines) {
  h_.load();
  h_.frame({conn("c1", 100, 0)});
  ASSERT_TRUE(h_.store->clear());
  EXPECT_EQ(h_.contents(), R"({"basis":{},"days":{},"paused":false,"rebaseline":true})");
  h_.frame({conn("c1", 120, 0)});
  EXPECT_TRUE(h_.day_keys().empty());  // the basis frame creates no day
  h_.frame({conn("c1", 125, 0)});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{5, 0}));

  ASSERT_TRUE(h_.store->set_paused(true));
  ASSERT_TRUE(h_.store->clear());
  EXPECT_TRUE(h_.store->paused());
  EXPECT_EQ(h_.contents(), R"({"basis":{},"days":{},"paused":true,"rebaseline":true})");
}

TEST_F(TrafficStats, FrameThatStraddlesAClearIsDropped) {
  h_.load();
  h_.frame({conn("c1", 50, 0)});
  // The clear lands between the two halves of the frame (while its date is computed).
  h_.on_next_wall = [&] { ASSERT_TRUE(h_.store->clear()); };
  h_.frame({conn("c1", 100, 0)});
  h_.frame({conn("c1", 150, 0)});  // the first frame after the clear only takes the basis
  EXPECT_TRUE(h_.day_keys().empty());
  h_.frame({conn("c1", 170, 0)});
  EXPECT_EQ(h_.domain("2025-03-07", "example.com"), (ByteCount{20, 0}));
}

TEST_F(TrafficStats, ChangesMadeDuringASaveAreWrittenByTheNextOne) {
  h_.load();
  h_.frame({conn("c1", 10, 0)});
  // Recording goes on while the file is written; that save must not mark the newer frame saved.
  h_.on_next_write = [&] { h_.frame({conn("c1", 25, 0)}); };
  h_.store->record_now(true);
  EXPECT_NE(h_.contents().find(R"("example.com":[10,0])"), std::string::npos);
  h_.store->record_now(true);
  EXPECT_NE(h_.contents().find(R"("example.com":[25,0])"), std::string::npos);
}

TEST_F(TrafficStats, BackgroundSavesAreSpacedAndFailuresRetried) {
  h_.load();
  h_.frame({conn("c1", 1, 0)});
  h_.store->record_now(false);
  const std::string first = h_.contents();
  h_.frame({conn("c1", 2, 0)});
  h_.mono += 29s;
  EXPECT_FALSE(h_.store->record_now(false).has_value());  // nothing tried
  EXPECT_EQ(h_.contents(), first);
  h_.mono += 1s;
  EXPECT_TRUE(h_.store->record_now(false).value());
  EXPECT_NE(h_.contents().find(R"("example.com":[2,0])"), std::string::npos);

  // A failed write answers its text, and the next save tries again at once.
  h_.frame({conn("c1", 3, 0)});
  h_.mono += 30s;
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EIO, h_.file()});
    auto failed = h_.store->set_paused(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(en(failed.error()), "Input/output error (os error 5)");
  }
  EXPECT_NE(h_.contents().find(R"("example.com":[2,0])"), std::string::npos);
  // A background save reports its failure to the caller too.
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EIO, h_.file()});
    auto failed = h_.store->record_now(false);
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(*failed);
    EXPECT_EQ(en(failed->error()), "Input/output error (os error 5)");
  }
  EXPECT_TRUE(h_.store->record_now(false).value());
  EXPECT_NE(h_.contents().find(R"("example.com":[3,0])"), std::string::npos);
}

TEST_F(TrafficStats, LoadCleansTheFileAndRewritesItOnlyWhenItHeldDays) {
  // Names beyond the caps fold into "__other__"; dates before the window go, a later one stays.
  std::string domains;
  for (int i = 0; i < 600; ++i) domains += "\"d" + std::to_string(i) + "\":[1,0],";
  domains += "\"" + std::string(513, 'x') + "\":[5,0]";
  h_.put(R"({"basis":{"ok":{"up":1,"down":1},")" + std::string(129, 'b') +
         R"(":{"up":9,"down":9}},"days":{)"
         R"("2025-01-26":{"domains":{},"nodes":{}},"2025-02-06":{"domains":{)" +
         domains + R"(},"nodes":{}},"2025-03-08":{"domains":{},"nodes":{}}}})");
  ::chmod(h_.file().c_str(), 0644);
  h_.load();
  EXPECT_EQ(core::fs::testing::mode_of(h_.file()), 0600u);
  EXPECT_EQ(h_.day_keys(), (std::vector<std::string>{"2025-02-06", "2025-03-08"}));
  auto written = parse_stats_file(h_.contents());
  ASSERT_TRUE(written);
  // Which names keep their own entry depends on the order they are re-added in; the caps and the
  // byte total hold whatever it is.
  const DayBuckets& day = written->days.at("2025-02-06");
  EXPECT_LE(day.domains.size(), 513u);
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : day.domains) {
    EXPECT_LE(name.size(), 512u);
    total += bytes.up;
  }
  EXPECT_EQ(total, 605u);
  EXPECT_GE(day.domains.at("__other__").up, 600u - 512u + 5u);
  EXPECT_EQ(written->basis.size(), 1u);
  EXPECT_TRUE(written->basis.contains("ok"));

  // Without days the file is left as it is.
  for (const std::string text : {R"({"days":{}})", R"({"days":{},"paused":true})"}) {
    h_.put(text);
    h_.load();
    EXPECT_EQ(h_.contents(), text);
    EXPECT_EQ(h_.store->paused(), text.find("paused") != std::string::npos);
  }
  // A paused file always loads with a new basis to take.
  h_.put(R"({"basis":{"c1":{"up":5,"down":0}},"days":{"2025-03-07":{"domains":{},"nodes":{}}},"paused":true})");
  h_.load();
  EXPECT_EQ(h_.contents(), R"({"basis":{"c1":{"up":5,"down":0}},"days":{"2025-03-07":{"domains":{},"nodes":{}}},)"
                           R"("paused":true,"rebaseline":true})");
}

TEST_F(TrafficStats, UnreadableFilesStartEmptyAndStayUntilTheNextSave) {
  const std::string bad[] = {
      "",
      "not json",
      R"({"days":{},"days":{}})",
      R"({"days":{"2025-03-07":{"domains":{"a":[1,2,3]},"nodes":{}}}})",
      R"({"days":{"2025-03-07":{"domains":{},"nodes":{}}}} x)",
  };
  for (const std::string& text : bad) {
    h_.put(text);
    h_.load();
    EXPECT_TRUE(h_.day_keys().empty()) << text;
    EXPECT_FALSE(h_.store->paused());
    EXPECT_EQ(h_.store->warning(), std::nullopt);
    EXPECT_EQ(h_.contents(), text);
  }
  h_.frame({conn("c1", 4, 0)});
  h_.store->record_now(false);
  EXPECT_TRUE(parse_stats_file(h_.contents()));
}

TEST_F(TrafficStats, FileOver64MiBPausesWithAWarningUntilACleared) {
  auto make_sparse = [&](off_t size) {
    h_.put("");
    ASSERT_EQ(::truncate(h_.file().c_str(), size), 0);
  };
  make_sparse(67108864);  // exactly 64 MiB is read (and, being zeros, is no document)
  h_.load();
  EXPECT_EQ(h_.store->warning(), std::nullopt);
  EXPECT_FALSE(h_.store->paused());

  make_sparse(67108865);
  h_.load();
  const std::string chinese = "统计历史文件超过 64 MiB，已暂停记录并保留原文件；请备份后清除本地统计";
  EXPECT_EQ(zh(h_.store->warning()), chinese);
  EXPECT_EQ(en(h_.store->warning()),
            "Traffic stats history exceeded 64 MiB; recording paused and original file preserved. Back up and clear "
            "local stats");
  EXPECT_TRUE(h_.store->paused());
  h_.frame({conn("c1", 10, 0)});
  h_.store->record_now(true);
  EXPECT_TRUE(h_.day_keys().empty());
  EXPECT_EQ(std::filesystem::file_size(h_.file()), 67108865u);  // kept for the user to back up
  for (bool paused : {true, false}) {
    auto refused = h_.store->set_paused(paused);
    ASSERT_FALSE(refused);
    EXPECT_EQ(zh(refused.error()), chinese);
  }
  EXPECT_EQ(std::filesystem::file_size(h_.file()), 67108865u);

  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Write, ENOSPC, h_.file()});
    auto failed = h_.store->clear();
    ASSERT_FALSE(failed);
    EXPECT_EQ(en(failed.error()), "No space left on device (os error 28)");
    EXPECT_EQ(zh(h_.store->warning()), chinese);
  }
  ASSERT_TRUE(h_.store->clear());
  EXPECT_EQ(h_.store->warning(), std::nullopt);
  EXPECT_TRUE(h_.store->paused());
  EXPECT_EQ(h_.contents(), R"({"basis":{},"days":{},"paused":true,"rebaseline":true})");
}

// A document of `days` days whose domain names are padded so that it serializes to `size` bytes.
StatsDocument document_of_size(std::size_t size, int days) {
  StatsDocument doc;
  std::vector<std::pair<std::string, std::string>> names;  // day, name
  for (int d = 0; d < days; ++d) {
    const std::string day = *format_date_key(*parse_date_key("2025-02-10") + d);
    for (int i = 0; i < 512; ++i) names.emplace_back(day, fmt::format("d{:03}-{}", i, std::string(390, 'x')));
  }
  auto build = [&] {
    doc.days.clear();
    for (const auto& [day, name] : names) doc.days[day].domains[name] = {1, 1};
    return serialize_stats_file(doc).size();
  };
  std::size_t have = build();
  if (have > size) throw std::runtime_error("fixture too large");
  for (auto& [day, name] : names) {
    const std::size_t grow = std::min(size - have, 512 - name.size());
    name.append(grow, 'y');
    have += grow;
  }
  if (build() != size) throw std::runtime_error("fixture size not reached");
  return doc;
}

TEST_F(TrafficStats, DocumentsOver4MiBDropTheOldestDays) {
  // Exactly 4 MiB is written (the leading blank shows that the file was written anew).
  const std::string fits = serialize_stats_file(document_of_size(4194304, 20));
  h_.put(" " + fits);
  h_.load();
  EXPECT_EQ(h_.contents(), fits);

  // One byte more with several days: the oldest day goes, on disk and in memory.
  h_.put(serialize_stats_file(document_of_size(4194305, 20)));
  h_.load();
  auto written = parse_stats_file(h_.contents());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->days.size(), 19u);
  EXPECT_FALSE(written->days.contains("2025-02-10"));
  EXPECT_LE(h_.contents().size(), 4194304u);
  EXPECT_EQ(h_.day_keys().front(), "2025-02-11");
}

TEST_F(TrafficStats, ATooLargeDocumentLosesItsBasisBeforeAnyDay) {
  h_.max_file_bytes = 420;
  h_.wall = utc(2025, 3, 6, 12);
  h_.load();
  h_.frame({conn("c", 5, 0, "yesterday.example")});
  h_.wall = utc(2025, 3, 7, 12);
  h_.frame({conn("c", 9, 0, "yesterday.example"), conn(std::string(120, 'i'), 1, 0, "today.example"),
            conn(std::string(120, 'j'), 1, 0, "today.example")});
  ASSERT_TRUE(h_.store->record_now(true).value());
  auto written = parse_stats_file(h_.contents());
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->basis.empty());
  EXPECT_TRUE(written->rebaseline);
  EXPECT_EQ(written->days.size(), 2u);
}

TEST_F(TrafficStats, OneDayTooLargeDropsTheBasisThenFailsWithTheCapacityError) {
  h_.max_file_bytes = 300;
  h_.load();
  h_.frame({conn("connection-1", 10, 0, std::string(150, 'a')), conn("connection-2", 1, 0, "b")});
  h_.store->record_now(true);
  // The file tells the next start to rebuild the basis; recording goes on with the full basis.
  auto written = parse_stats_file(h_.contents());
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->basis.empty());
  EXPECT_TRUE(written->rebaseline);
  EXPECT_EQ(written->days.at("2025-03-07").domains.at("b"), (ByteCount{1, 0}));
  h_.frame({conn("connection-1", 10, 0, std::string(150, 'a')), conn("connection-2", 3, 0, "b")});
  EXPECT_EQ(h_.domain("2025-03-07", "b"), (ByteCount{3, 0}));

  // Without a basis to drop nothing is written.
  h_.frame({conn("c", 1, 0, std::string(200, 'z'))});
  h_.frame({});
  const std::string before = h_.contents();
  auto failed = h_.store->set_paused(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(en(failed.error()), "Traffic stats file exceeded capacity limit");
  EXPECT_EQ(zh(h_.store->set_paused(false).error()), "统计文件超过容量上限");
  EXPECT_EQ(h_.contents(), before);
}

}  // namespace
}  // namespace velmoran::core::traffic_stats
