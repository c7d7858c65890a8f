// test-label: monitor
#include "core/traffic_stats/stats_file.h"

#include <gtest/gtest.h>

#include "core/traffic_stats/date_key.h"
#include "core/traffic_stats/test_support.h"
#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::core::traffic_stats {
namespace {

using testing::ScopedTimeZone;
using testing::utc;

TEST(LocalDateKey, FollowsTheLocalZoneAcrossMidnightAndDaylightSaving) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* key;
  };
  // Apart from the last row, the rows pair the last second of a local day with the first second of
  // the next. At five hours behind UTC midnight falls at 05:00 UTC; after the March switch the
  // offset is four hours, so it falls at 04:00. In the last row 10:00 UTC plus 14 hours is exactly
  // midnight of the new year.
  const Case cases[] = {
      {"UTC0", utc(2025, 3, 7, 0, 0, 0), "2025-03-07"},
      {"UTC0", utc(2025, 3, 6, 23, 59, 59), "2025-03-06"},
      // US Eastern, daylight saving from the second Sunday of March to the first Sunday of November.
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 4, 59, 59), "2025-03-08"},  // 23:59:59 EST
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 5, 0, 0), "2025-03-09"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 10, 3, 59, 59), "2025-03-09"},  // 23:59:59 EDT, after the switch
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 10, 4, 0, 0), "2025-03-10"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 3, 4, 59, 59), "2025-11-02"},  // 23:59:59 EST, the long day
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 3, 5, 0, 0), "2025-11-03"},
      // Daylight saving that begins at midnight: 00:00 never happens, the day starts at 01:00.
      {"<-03>3<-02>,M11.1.0/0,M2.3.0/0", utc(2018, 11, 4, 2, 59, 59), "2018-11-03"},
      {"<-03>3<-02>,M11.1.0/0,M2.3.0/0", utc(2018, 11, 4, 3, 0, 0), "2018-11-04"},
      // East of Greenwich the local date runs ahead of UTC.
      {"<+14>-14", utc(2025, 12, 31, 10, 0, 0), "2026-01-01"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so the zone is set before the conversion and the previous one is
    // restored before the next row.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(local_date_key(c.t), c.key) << c.tz;
  }
}

TEST(DayWindow, CutoffIsTwentyNineDaysBeforeTodayAndKeysCompareAsBytes) {
  struct Case {
    const char* today;
    const char* cutoff;
  };
  // From 2025-03-07, seven days back is February 28 and 22 more is February 6. From 2024-03-01,
  // one day back is February 29 and 28 more is February 1. The last row has only nine bytes, so
  // the length check refuses it.
  const Case cases[] = {
      {"2025-03-07", "2025-02-06"},
      {"2024-03-01", "2024-02-01"},  // leap year
      {"2025-03-01", "2025-01-31"},
      {"2025-01-15", "2024-12-17"},
      {"0001-01-10", "0001-01-10"},  // before the calendar: today itself
      {"2025-02-30", ""},            // not a date: no lower bound
      {"garbage", ""},
      {"2025-3-07", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(day_window_cutoff(c.today), c.cutoff) << c.today;

  DayMap days;
  // The keys sit on both sides of the cutoff 2025-02-06. "2025-03-07x" sorts between two valid
  // keys, so comparing bytes alone would not show that it is no date.
  for (const char* k : {"2025-01-01", "2025-02-05", "2025-02-06", "2025-03-07", "2025-03-07x", "2025-03-08", "2025"}) {
    days[k];
  }
  EXPECT_TRUE(apply_day_window(days, "2025-03-07"));
  std::vector<std::string> kept;
  for (const auto& [k, v] : days) kept.push_back(k);
  // A day after today stays (the clock stepped back), up to 29 days ahead; keys that are no dates go.
  EXPECT_EQ(kept, (std::vector<std::string>{"2025-02-06", "2025-03-07", "2025-03-08"}));
  // The second pass finds nothing left to remove, so the result turns false.
  EXPECT_FALSE(apply_day_window(days, "2025-03-07"));
  // 29 days after 2025-03-07 is 2025-04-05, the last key kept; the next day is 30 ahead and goes.
  DayMap ahead{{"2025-04-05", {}}, {"2025-04-06", {}}};
  EXPECT_TRUE(apply_day_window(ahead, "2025-03-07"));
  EXPECT_EQ(ahead.size(), 1u);
  EXPECT_TRUE(ahead.contains("2025-04-05"));

  // An unreadable today removes nothing.
  DayMap odd{{"2025-01-01", {}}, {"zzz", {}}};
  EXPECT_FALSE(apply_day_window(odd, "garbage"));
  // Even "zzz", which is no date, stays when today cannot be read.
  EXPECT_EQ(odd.size(), 2u);
}

TEST(DayBucket, CapsNamesAndFoldsTheRestIntoOther) {
  const std::string k512(512, 'k');
  const std::string k513(513, 'k');
  BucketMap small;
  // The name limit is 512 bytes: one byte more and the count is booked under "__other__", while a
  // name of exactly 512 keeps its own entry.
  add_to_day_bucket(small, k513, 1, 2);
  add_to_day_bucket(small, k512, 3, 4);
  EXPECT_EQ(small.at("__other__"), (ByteCount{1, 2}));
  EXPECT_EQ(small.at(k512), (ByteCount{3, 4}));
  EXPECT_EQ(small.size(), 2u);

  BucketMap full;
  // Fills the bucket with 512 distinct names. The next new name creates "__other__" as entry 513,
  // and later new names add to it: 10 + 1 up and 20 + 2 down. A name already present still grows
  // in place, from 1 to 6.
  for (int i = 0; i < 512; ++i) add_to_day_bucket(full, "name" + std::to_string(i), 1, 1);
  add_to_day_bucket(full, "new-1", 10, 20);
  EXPECT_EQ(full.size(), 513u);
  add_to_day_bucket(full, "new-2", 1, 2);
  add_to_day_bucket(full, "name7", 5, 5);
  EXPECT_EQ(full.size(), 513u);
  EXPECT_EQ(full.at("__other__"), (ByteCount{11, 22}));
  EXPECT_EQ(full.at("name7"), (ByteCount{6, 6}));
  EXPECT_FALSE(full.contains("new-1"));

  BucketMap sat;
  // Adding 10 to UINT64_MAX - 1 would wrap around to 8. The sum stops at the maximum instead, and
  // the down counter is still added normally, 5 + 5.
  add_to_day_bucket(sat, "a", UINT64_MAX - 1, 5);
  add_to_day_bucket(sat, "a", 10, 5);
  EXPECT_EQ(sat.at("a"), (ByteCount{UINT64_MAX, 10}));
}

TEST(StatsFile, WritesCompactJsonInFixedKeyOrder) {
  StatsDocument doc;
  // Ids, domains and days are inserted in descending order, so the expected text shows that the
  // output order does not come from insertion.
  doc.basis["c2"] = {7, 8};
  doc.basis["c1"] = {UINT64_MAX, 0};
  doc.days["2025-03-07"].domains["b.example"] = {1, 2};
  doc.days["2025-03-07"].domains["a.example"] = {3, 4};
  doc.days["2025-03-07"].nodes["香港 01"] = {4, 6};
  // The quote, backslash, newline and control byte each need an escape in JSON, whereas the
  // non-ASCII node name above is written as it is.
  doc.days["2025-03-06"].nodes["q\"\\\n\x01"] = {0, 0};
  doc.paused = true;
  const std::string text = serialize_stats_file(doc);
  EXPECT_EQ(text,
            "{\"basis\":{\"c1\":{\"up\":18446744073709551615,\"down\":0},\"c2\":{\"up\":7,\"down\":8}},"
            "\"days\":{\"2025-03-06\":{\"domains\":{},\"nodes\":{\"q\\\"\\\\\\n\\u0001\":[0,0]}},"
            "\"2025-03-07\":{\"domains\":{\"a.example\":[3,4],\"b.example\":[1,2]},\"nodes\":{\"香港 01\":[4,6]}}},"
            "\"paused\":true,\"rebaseline\":false}");
  auto back = parse_stats_file(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // StatsDocument has no equality operator, so the round trip is compared as text.
  EXPECT_EQ(serialize_stats_file(*back), text);
  EXPECT_EQ(serialize_stats_file(StatsDocument{}), R"({"basis":{},"days":{},"paused":false,"rebaseline":false})");
}

TEST(StatsFile, ReadsStrictlyWithArrayFormsAndDefaults) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // Basis entries are records, so they are read both as objects and as [1,2]. Bucket values are
  // plain pairs, so an object there is refused. An array may stop early once days is reached: the
  // row ending in true sets paused and leaves rebaseline at its default. The value
  // 18446744073709551616 is one more than UINT64_MAX and must fail rather than wrap.
  const Case cases[] = {
      {R"({"days":{}})", R"({"basis":{},"days":{},"paused":false,"rebaseline":false})"},
      {R"( {"rebaseline":true,"extra":[1,{"x":null}],"days":{},"paused":true} )",
       R"({"basis":{},"days":{},"paused":true,"rebaseline":true})"},
      // A repeated name inside a map keeps the later value.
      {R"({"days":{"d":{"domains":{"a":[1,2],"a":[5,6]},"nodes":{}}},"basis":{"c":{"down":2,"up":1}}})",
       R"({"basis":{"c":{"up":1,"down":2}},"days":{"d":{"domains":{"a":[5,6]},"nodes":{}}},"paused":false,"rebaseline":false})"},
      // Every record also as an array of its fields.
      {R"([{"c":[1,2]},{"d":[{"a":[3,4]},{"n":[5,6]}]},true])",
       R"({"basis":{"c":{"up":1,"down":2}},"days":{"d":{"domains":{"a":[3,4]},"nodes":{"n":[5,6]}}},"paused":true,"rebaseline":false})"},
      {"", nullptr},
      {"{}", nullptr},                        // days is required
      {R"({"days":{},"days":{}})", nullptr},  // a field twice in the document
      {R"({"days":{"d":{"domains":{},"nodes":{},"nodes":{}}}})", nullptr},
      {R"({"basis":{"c":{"up":1,"down":2,"up":3}},"days":{}})", nullptr},
      {R"({"basis":{"c":{"up":1}},"days":{}})", nullptr},  // down is required
      {R"({"days":{"d":{"domains":{"a":[1,2,3]},"nodes":{}}}})", nullptr},
      {R"({"days":{"d":{"domains":{"a":[1]},"nodes":{}}}})", nullptr},
      {R"({"days":{"d":{"domains":{"a":[-1,2]},"nodes":{}}}})", nullptr},
      {R"({"days":{"d":{"domains":{"a":[1.0,2]},"nodes":{}}}})", nullptr},
      {R"({"days":{"d":{"domains":{"a":[18446744073709551616,2]},"nodes":{}}}})", nullptr},
      {R"({"days":{"d":{"domains":{"a":{"up":1,"down":2}},"nodes":{}}}})", nullptr},
      {R"({"basis":{"c":[1]},"days":{}})", nullptr},
      {R"({"basis":{"c":[1,2,3]},"days":{}})", nullptr},
      {R"({"days":{"d":[{}]}})", nullptr},
      {R"({"days":{"d":[{},{},{}]}})", nullptr},
      {R"([{}])", nullptr},  // the array form must reach days
      {R"({"days":{},"paused":null})", nullptr},
      {R"({"days":{},"paused":"yes"})", nullptr},
      {R"({"days":[]})", nullptr},
      {R"({"days":{}} {})", nullptr},  // anything after the document
      {R"({"days":{})", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = parse_stats_file(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(doc) << c.text;
    } else {
      // A fatal assertion, because the next line dereferences the result; it also ends the test,
      // so the rows after a failing one are not run.
      ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
      // Comparing the rewritten text checks all fields at once, including those the input left
      // out.
      EXPECT_EQ(serialize_stats_file(*doc), c.canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmoran::core::traffic_stats
