// test-label: controller
// The pacing of the page's connection table, on a timeline of the engine's tables and traffic
// samples in milliseconds.
#include "app/engine/link/table_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmoran::app::link {
namespace {

using namespace std::chrono_literals;
using Sent = std::vector<std::pair<int, std::string>>;  // when (ms), which table

struct Event {
  int at_ms;
  const char* table;  // a table, or nullptr for a traffic sample
};

// Runs the timeline through one reader; a table named "garbage" does not parse.
Sent play(TablePacer& pacer, const std::vector<Event>& events) {
  Sent sent;
  int now = 0;
  auto reader = pacer.reader([&](std::string_view table) {
    if (table == "garbage") return false;
    sent.emplace_back(now, std::string(table));
    return true;
  });
  for (const auto& e : events) {
    now = e.at_ms;
    const auto at = std::chrono::milliseconds(e.at_ms);
    if (e.table)
      pacer.on_table(reader, e.table, at);
    else
      pacer.on_traffic(at);
  }
  return sent;
}

TEST(TablePacer, TablesGoOutWithTheTrafficSamplesAboutOnceASecond) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    Sent sent;
  };
  const Case cases[] = {
      {"an engine ticking about every second with jitter: no table is lost",
       {{0, "t0"},
        {300, nullptr},
        {980, "t1"},
        {1300, nullptr},
        {2010, "t2"},
        {2300, nullptr},
        {2970, "t3"},
        {3300, nullptr},
        {4020, "t4"},
        {4300, nullptr}},
       {{0, "t0"}, {1300, "t1"}, {2300, "t2"}, {3300, "t3"}, {4300, "t4"}}},
      {"tables less than a second after the last sent: the newest goes, once",
       {{0, "t0"}, {300, "t1"}, {500, "t2"}, {700, "t3"}, {1000, nullptr}, {2000, nullptr}},
       {{0, "t0"}, {1000, "t3"}}},
      {"a sample close behind the last table sent leaves the waiting one for the next sample",
       {{0, "t0"}, {1000, "t1"}, {1050, nullptr}, {1100, "t2"}, {1150, nullptr}, {2150, nullptr}},
       {{0, "t0"}, {1050, "t1"}, {2150, "t2"}}},
      {"without traffic samples a table goes when the next comes a second after the last sent",
       {{0, "t0"}, {1000, "t1"}, {2000, "t2"}, {2900, "t3"}, {4000, "t4"}},
       {{0, "t0"}, {2000, "t1"}, {4000, "t3"}}},
      {"a first table that does not parse: the next still goes at once",
       {{0, "garbage"}, {400, "t1"}, {500, nullptr}, {900, "t2"}, {1000, nullptr}},
       {{400, "t1"}, {1000, "t2"}}},
      {"a waiting table that does not parse leaves the pacing where it was",
       {{0, "t0"}, {1000, "garbage"}, {1300, nullptr}, {1400, "t1"}, {1600, nullptr}},
       {{0, "t0"}, {1600, "t1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TablePacer pacer(1s);
    EXPECT_EQ(play(pacer, c.events), c.sent);
  }
}

// A reader that replaces another starts with its first table at once; the old reader's waiting
// table, older than that, never follows it.
TEST(TablePacer, ANewReadersFirstTableGoesAtOnceAndDropsTheOlderWaitingOne) {
  TablePacer pacer(1s);
  Sent sent;
  auto recorder = [&](const char* who) {
    return pacer.reader([&sent, who](std::string_view table) {
      sent.emplace_back(0, std::string(who) + ":" + std::string(table));
      return true;
    });
  };
  auto old_reader = recorder("old");
  pacer.on_table(old_reader, "a", 0ms);
  pacer.on_table(old_reader, "b", 1000ms);  // waits for a traffic sample
  auto new_reader = recorder("new");
  pacer.on_table(new_reader, "c", 1100ms);
  pacer.on_traffic(1300ms);
  EXPECT_EQ(sent, (Sent{{0, "old:a"}, {0, "new:c"}}));
}

}  // namespace
}  // namespace velmoran::app::link
