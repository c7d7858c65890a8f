// test-label: controller
// The link's streams against the stand-in engine in both roles: the status-menu speed, the UI
// feeds with their events, the connection table at scale, the log cache and the daily log file,
// the statistics, and the two watchdogs.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/engine/link/test_support.h"
#include "core/traffic_stats/date_key.h"

namespace velmoran::app::link {
namespace {

using namespace test;
using Json = nlohmann::json;

// How long a wait for what the engine sends may take before the test calls it a hang: a table of
// ten thousand connections through the stand-in engine on a machine loaded many times over takes
// tens of seconds. Each wait ends as soon as its event arrives.
constexpr auto kGuard = std::chrono::seconds(120);

using standin::test::proxied_request;

class LinkStreams : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override {
    h.set_singbox(GetParam() == Role::singbox);
    ASSERT_TRUE(engine.start());
  }
  // The engine runs: the supervisor's status with its pid and controller.
  void run() { h.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(engine.pid()), engine.endpoint()); }

  StandinEngine engine{GetParam()};
  LinkHarness h;
};

TEST_P(LinkStreams, TheStatusMenuSpeedFollowsTheEngine) {
  run();
  ASSERT_TRUE(wait_until([&] { return h.link.streams().speed_history().samples().size() >= 2; }, kGuard));
  const auto titles = h.app.speed_titles();
  EXPECT_EQ(titles.back(), "  0B/s\n  0B/s");  // nothing flows through the engine
  EXPECT_TRUE(h.tray_watchdog_started().load());

  h.app.set_status({State::Stopped, ""});
  EXPECT_EQ(h.app.speed_titles().back(), "");
  EXPECT_TRUE(h.link.streams().speed_history().samples().empty());
  EXPECT_FALSE(h.handle("traffic-tray")->running());
}

TEST_P(LinkStreams, UiFeedsRunOnlyWithSubscribersAndAnEngine) {
  // Subscribers, but no engine: nothing starts.
  h.subscribe({"traffic", "connections", "logs"});
  h.link.streams().start_ui_streams();
  EXPECT_EQ(h.handle("traffic"), nullptr);
  EXPECT_FALSE(h.page_watchdog_started().load());

  run();  // the status fan-out restarts the UI feeds
  ASSERT_TRUE(wait_until(
      [&] { return h.events.count("traffic://data") >= 1 && h.events.count("connections://data") >= 1; }, kGuard));
  EXPECT_TRUE(h.page_watchdog_started().load());
  const Json traffic = Json::parse(h.events.of("traffic://data").front());
  EXPECT_TRUE(traffic.contains("up") && traffic.contains("down"));
  EXPECT_EQ(h.events.of("traffic://data").front().rfind("{\"down\":", 0), 0u);  // members in byte order
  const Json connections = Json::parse(h.events.of("connections://data").front());
  EXPECT_TRUE(connections["rows"].is_array());

  // The log feed: connected, then the engine's records as batches.
  ASSERT_TRUE(wait_until([&] { return h.events.count("logs://status") >= 1; }, kGuard));
  const Json status = Json::parse(h.events.of("logs://status").back());
  EXPECT_EQ(status["connected"], true);
  bridge::test::LoopbackHttpServer target(
      [](const bridge::test::HttpRequest&) { return bridge::test::reply::raw(200, {}, "ok\n"); });
  proxied_request(engine.mixed, target.port);
  const std::string port = std::to_string(target.port);
  const auto sent = [&] {
    for (const auto& text : h.events.of("logs://data"))
      for (const auto& e : Json::parse(text))
        if (e["payload"].get<std::string>().find(port) != std::string::npos) return e;
    return Json();
  };
  ASSERT_TRUE(wait_until([&] { return !sent().is_null(); }, kGuard));
  const auto entries = h.link.streams().log_snapshot().entries;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const bridge::LogEntry& e) {
    return e.sequence == sent()["sequence"] && e.payload == sent()["payload"];
  }));

  // Another start replaces the traffic and connections readers but keeps the log feed.
  const auto traffic_before = h.handle("traffic");
  const auto logs_before = h.handle("logs-cache");
  const auto generation = h.link.streams().log_snapshot().generation;
  h.link.streams().start_ui_streams();
  EXPECT_FALSE(traffic_before->running());
  EXPECT_TRUE(h.handle("traffic")->running());
  EXPECT_EQ(h.handle("logs-cache"), logs_before);
  EXPECT_EQ(h.link.streams().log_snapshot().generation, generation);

  // Without a "logs" subscriber entries still enter the cache, but no event goes out.
  h.link.streams().drop_topic("logs");
  std::this_thread::sleep_for(400ms);  // a batch under way has gone out
  const auto batches = h.events.count("logs://data");
  const auto sequence = h.link.streams().log_snapshot().sequence;
  proxied_request(engine.mixed, target.port);
  ASSERT_TRUE(wait_until([&] { return h.link.streams().log_snapshot().sequence > sequence; }, kGuard));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.events.count("logs://data"), batches);
}

TEST_P(LinkStreams, AnEngineRestartStartsANewLogGeneration) {
  run();
  ASSERT_TRUE(wait_until([&] { return h.link.streams().log_snapshot().connected; }, kGuard));
  const auto first = h.link.streams().log_snapshot().generation;
  h.app.set_status({State::Stopped, ""});
  EXPECT_FALSE(h.link.streams().log_snapshot().connected);
  EXPECT_GT(h.link.streams().log_snapshot().generation, first);
  StandinEngine second(GetParam());
  ASSERT_TRUE(second.start());
  h.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(second.pid()), second.endpoint());
  ASSERT_TRUE(wait_until([&] { return h.link.streams().log_snapshot().connected; }, kGuard));
  EXPECT_GE(h.link.streams().log_snapshot().generation, first + 2);
}

TEST_P(LinkStreams, TheDailyLogFileGetsEachLineOnceAcrossRestarts) {
  h.edit([](core::StoreSchema& s) { s.logs.save_enabled = true; });
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  run();
  ASSERT_TRUE(wait_until([&] { return h.handle("logs-file") && h.handle("logs-file")->running(); }, kGuard));
  // A restart of the streams for the same engine keeps the one file reader.
  const auto reader = h.handle("logs-file");
  h.link.streams().start_log_streams();
  h.link.streams().start_log_streams();
  EXPECT_EQ(h.handle("logs-file"), reader);

  bridge::test::LoopbackHttpServer target(
      [](const bridge::test::HttpRequest&) { return bridge::test::reply::raw(200, {}, "ok\n"); });
  std::this_thread::sleep_for(300ms);  // the reader is connected
  proxied_request(engine.mixed, target.port);
  const auto file = h.dir.path() / "logs" / (core::traffic_stats::local_date_key() + ".log");
  const std::string needle = "127.0.0.1:" + std::to_string(target.port);
  const auto count = [&] {
    const std::string text = core::fs::testing::slurp(file);
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return count() >= 1; }, kGuard));
  std::this_thread::sleep_for(800ms);
  // The lines one request gives: mihomo logs one, sing-box two; a line written twice shows here.
  EXPECT_EQ(count(), GetParam() == Role::singbox ? 2u : 1u);
  EXPECT_EQ(core::fs::testing::mode_of(file), 0600u);
  EXPECT_EQ(core::fs::testing::mode_of(h.dir.path() / "logs"), 0700u);

  // Saving switched off stops the reader.
  h.edit([](core::StoreSchema& s) { s.logs.save_enabled = false; });
  h.link.streams().start_log_streams();
  EXPECT_FALSE(reader->running());
  ::unsetenv("TZ");
  ::tzset();
}

TEST_P(LinkStreams, ConnectionTablesOfTenThousandArriveWhole) {
  engine.fault("generated_connections=10000");
  engine.fault("ws_fragment=16384");
  h.subscribe({"connections"});
  run();
  ASSERT_TRUE(wait_until([&] { return h.events.count("connections://data") >= 1; }, kGuard));
  const Json p = Json::parse(h.events.of("connections://data").front());  // a reader's first table is whole
  EXPECT_EQ(p["rows"].size(), 1000u);
  EXPECT_EQ(p["truncated"], 10000);
  EXPECT_EQ(p["rows"][0]["host"], "site0.example:443");
  EXPECT_GT(p["download_total"].get<std::uint64_t>() + 1, 0u);
}

// After a reader's first table the page gets what changed: the engine's counters grow every second,
// so each generated connection is in "changed"; one the engine no longer lists is in "closed".
TEST_P(LinkStreams, LaterTablesGoOutAsWhatChanged) {
  engine.fault("generated_connections=3");
  h.subscribe({"connections"});
  run();
  const auto payloads = [&] {
    std::vector<Json> out;
    for (const auto& p : h.events.of("connections://data")) out.push_back(Json::parse(p));
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return h.events.count("connections://data") >= 3; }, kGuard));
  const auto seen = payloads();
  ASSERT_EQ(seen[0]["rows"].size(), 3u);
  const auto with_changes = std::find_if(
      seen.begin() + 1, seen.end(), [](const Json& p) { return p.contains("changed") && p["changed"].size() == 3u; });
  ASSERT_NE(with_changes, seen.end()) << seen.back().dump();
  EXPECT_EQ((*with_changes)["count"], 3);
  EXPECT_EQ((*with_changes)["closed"], Json::array());

  engine.fault("generated_connections=2");
  const std::string third = "00000000-0000-4000-8000-000000000002";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = payloads();
        return std::any_of(all.begin(), all.end(), [&](const Json& p) {
          return p.contains("closed") && p["closed"] == Json::array({third}) && p["count"] == 2;
        });
      },
      kGuard));
}

TEST_P(LinkStreams, TheStatisticsCountTheEnginesConnectionsOnce) {
  engine.fault("generated_connections=3");
  auto stats = core::traffic_stats::load_traffic_stats(h.dir.path());
  h.app.stats = stats.get();
  run();
  const auto counted = [&](const std::string& host) {
    return stats->read_days([&](const core::traffic_stats::DayMap& days) -> std::uint64_t {
      const auto day = days.find(core::traffic_stats::local_date_key());
      if (day == days.end()) return 0;
      const auto it = day->second.domains.find(host);
      return it == day->second.domains.end() ? 0 : it->second.up;
    });
  };
  ASSERT_TRUE(wait_until([&] { return counted("site1.example") > 0; }, kGuard));
  // The engine's counters of a generated connection grow by (i % 97 + 1) * 100 per second from
  // (i % 97 + 1) * 100: what is counted is exactly its current upload counter, never more.
  const auto reader = h.handle("stats-connections");
  h.link.streams().start_stats_connections_stream();  // the same engine: the reader stays
  EXPECT_EQ(h.handle("stats-connections"), reader);
  std::this_thread::sleep_for(2500ms);
  const std::uint64_t up = counted("site1.example");
  EXPECT_EQ(up % 200, 0u) << up;  // a whole number of the connection's steps: nothing counted twice
  EXPECT_LE(up, 200u * 12);

  h.app.set_status({State::Stopped, ""});
  EXPECT_FALSE(reader->running());
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "traffic-stats.json"));  // saved at once
  h.app.stats = nullptr;
}

// Connections of this machine established to the loopback port (the client's side of each).
std::size_t established_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && std::stoul(remote.substr(remote.size() - 4), nullptr, 16) == port) ++n;
  }
  return n;
}

TEST_P(LinkStreams, EachFeedHasOneUpstreamForEveryStreamThatReadsIt) {
  auto stats = core::traffic_stats::load_traffic_stats(h.dir.path());
  h.app.stats = stats.get();
  h.subscribe({"traffic", "connections"});
  run();  // "traffic-tray", "traffic", "stats-connections", "connections" and "logs-cache"
  ASSERT_TRUE(wait_until(
      [&] {
        return h.events.count("traffic://data") >= 1 && h.events.count("connections://data") >= 1 &&
               h.app.speed_titles().size() >= 2;
      },
      kGuard));
  // mihomo's page also reads "/memory", so that its tables carry the engine's memory.
  const std::size_t memory = GetParam() == Role::mihomo ? 1 : 0;
  EXPECT_EQ(h.link.streams().feeds().open_upstreams(), 2u + memory);
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 2u + memory);
  // What the engine sees: "/traffic", "/connections" and the log feed.
  ASSERT_TRUE(wait_until([&] { return established_to(engine.ctl) == 3 + memory; }, kGuard))
      << established_to(engine.ctl);
  for (const char* name : {"traffic-tray", "traffic", "stats-connections", "connections"})
    EXPECT_TRUE(h.handle(name)->running()) << name;

  // A stream that starts again joins its feed and gets the next frame.
  const auto titles = h.app.speed_titles().size();
  h.events.clear();
  h.link.streams().start_ui_streams();
  ASSERT_TRUE(wait_until([&] { return h.events.count("traffic://data") >= 1; }, kGuard));
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 2u + memory);
  EXPECT_GT(h.app.speed_titles().size(), titles);

  // One stream leaving keeps the upstream for the other; the last one leaving closes it.
  h.link.streams().unsubscribe("traffic", "ui:1");
  EXPECT_FALSE(h.handle("traffic")->running());
  const auto after = h.app.speed_titles().size();
  ASSERT_TRUE(wait_until([&] { return h.app.speed_titles().size() >= after + 1; }, kGuard));
  EXPECT_EQ(h.link.streams().feeds().open_upstreams(), 2u + memory);
  h.link.streams().unsubscribe("connections", "ui:1");
  // The statistics still read "/connections"; "/memory" ends with its next frame.
  ASSERT_TRUE(wait_until([&] { return h.link.streams().feeds().open_upstreams() == 2u; }, kGuard));
  h.app.set_status({State::Stopped, ""});
  EXPECT_EQ(h.link.streams().feeds().open_upstreams(), 0u);
  EXPECT_TRUE(wait_until([&] { return established_to(engine.ctl) == 0; }, kGuard)) << established_to(engine.ctl);
  h.app.stats = nullptr;
}

// The Monitor shows the engine's memory: sing-box puts it in every table, mihomo only while someone
// reads "/memory", which the page's connection stream does as long as it runs.
TEST_P(LinkStreams, TheConnectionTablesCarryTheEnginesMemory) {
  h.subscribe({"connections"});
  run();
  const auto memory = [&]() -> std::uint64_t {
    for (const auto& text : h.events.of("connections://data")) {
      const Json p = Json::parse(text);
      if (p["memory"].is_number_unsigned() && p["memory"].get<std::uint64_t>() > 0) return p["memory"];
    }
    return 0;
  };
  ASSERT_TRUE(wait_until([&] { return memory() > 0; }, kGuard)) << h.events.of("connections://data").back();
  if (GetParam() == Role::mihomo) {
    ASSERT_NE(h.handle("connections-memory"), nullptr);
    EXPECT_TRUE(h.handle("connections-memory")->running());
    h.link.streams().unsubscribe("connections", "ui:1");
    EXPECT_TRUE(wait_until([&] { return !h.handle("connections-memory")->running(); }, kGuard));
  } else {
    EXPECT_EQ(h.handle("connections-memory"), nullptr);
  }
}

// The secret goes in a stream's URL: a pid that another process took over since the engine became
// ready (same pid, another start time) gets no stream at all, and the next endpoint opens them.
TEST_P(LinkStreams, AReusedPidGetsNoStreamRequest) {
  h.subscribe({"traffic", "connections", "logs"});
  auto reused = platform::process_identity(engine.pid());
  ASSERT_TRUE(reused);
  reused->start_ticks += 1;
  h.app.set_status({State::Running, ""}, static_cast<std::uint32_t>(engine.pid()), engine.endpoint(), reused);
  EXPECT_TRUE(h.link.streams().subscribe_traffic("ui:1", std::nullopt).has_value());  // waits, no error
  (void)h.link.streams().subscribe_logs("ui:1", std::nullopt);
  h.link.streams().start_stats_connections_stream();
  for (const char* name : {"traffic-tray", "traffic", "connections", "logs-cache", "stats-connections"})
    EXPECT_FALSE(h.handle(name)) << name;
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 0u);
  EXPECT_EQ(established_to(engine.ctl), 0u);

  run();  // the engine's own identity: the streams open
  ASSERT_TRUE(wait_until(
      [&] { return h.events.count("traffic://data") >= 1 && h.link.streams().log_snapshot().connected; }, kGuard));
}

// The page's connection table goes out with the next traffic sample, on the traffic reader, so
// that the page wakes once a second for both; the first table of a reader goes out at once.
TEST_P(LinkStreams, TheConnectionTableGoesOutWithTheNextTrafficSample) {
  h.subscribe({"traffic", "connections"});
  run();
  ASSERT_TRUE(wait_until([&] { return h.events.count("traffic://data") >= 1; }, kGuard));
  const auto traffic_thread = h.events.threads_of("traffic://data").front();
  const auto on_traffic_thread = [&] {
    const auto threads = h.events.threads_of("connections://data");
    return std::count(threads.begin(), threads.end(), traffic_thread);
  };
  ASSERT_TRUE(wait_until([&] { return on_traffic_thread() >= 2; }, kGuard));
  EXPECT_NE(h.events.threads_of("connections://data").front(), traffic_thread);  // the first, at once
}

// Without traffic samples the tables still go out, each when the next one comes.
TEST_P(LinkStreams, TheConnectionTableGoesOutWithoutTrafficSamples) {
  engine.fault("silent_stream=/traffic");
  h.subscribe({"connections"});
  run();
  ASSERT_TRUE(wait_until([&] { return h.events.count("connections://data") >= 3; }, kGuard));
  EXPECT_TRUE(h.app.speed_titles().empty());
}

// The end of an upstream reaches each of its subscribers; they keep their feed, which reconnects.
TEST_P(LinkStreams, TheEndOfAnUpstreamReachesEverySubscriber) {
  bridge::StreamFeeds feeds;
  std::vector<std::jthread> threads;
  const auto spawn = [&](std::function<void(std::stop_token)> body) {
    threads.emplace_back(std::move(body));
    return true;
  };
  std::atomic<int> frames_a{0}, frames_b{0}, lost_a{0}, lost_b{0};
  const std::string url = bridge::controller_stream_url(engine.endpoint(), "/traffic");
  auto a = std::make_shared<bridge::StreamHandle>(platform::system_clock().monotonic());
  auto b = std::make_shared<bridge::StreamHandle>(platform::system_clock().monotonic());
  const auto counter = [](std::atomic<int>& n) {
    return [&n](std::optional<std::string_view> f) {
      if (f) ++n;
    };
  };
  EXPECT_TRUE(feeds.join("a", url, bridge::kTrafficStream.params, a, counter(frames_a), spawn, [&] { ++lost_a; }));
  ASSERT_TRUE(wait_until([&] { return frames_a >= 1; }, kGuard));
  // A late subscriber gets the next frame of the same upstream.
  EXPECT_FALSE(feeds.join("b", url, bridge::kTrafficStream.params, b, counter(frames_b), spawn, [&] { ++lost_b; }));
  ASSERT_TRUE(wait_until([&] { return frames_b >= 1; }, kGuard));
  EXPECT_EQ(feeds.upstreams_opened(), 1u);

  engine.kill();
  ASSERT_TRUE(wait_until([&] { return lost_a >= 1 && lost_b >= 1; }, kGuard));
  EXPECT_EQ(lost_a.load(), lost_b.load());
  EXPECT_EQ(feeds.open_upstreams(), 1u);  // still trying, for both
  a->stop();
  EXPECT_EQ(feeds.open_upstreams(), 1u);
  b->stop();
  EXPECT_EQ(feeds.open_upstreams(), 0u);
  threads.clear();  // the reader has ended: joined at once
}

// A table feed keeps its latest table. A subscriber that may start from it gets it at once (the
// engine's next table is ten minutes away), one that may not waits for the next, and a kept table
// older than two seconds is nobody's start.
TEST_P(LinkStreams, AJoiningPageStreamStartsFromTheFeedsLatestTable) {
  engine.fault("generated_connections=3");
  platform::ManualClock clock(false);
  bridge::StreamFeeds feeds(clock);
  std::vector<std::jthread> threads;
  const auto spawn = [&](std::function<void(std::stop_token)> body) {
    threads.emplace_back(std::move(body));
    return true;
  };
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> frames;
  const auto recorder = [&](const std::string& name) {
    return [&, name](std::optional<std::string_view> f) {
      if (!f) return;
      std::lock_guard lock(mu);
      frames[name].emplace_back(*f);
    };
  };
  const auto got = [&](const std::string& name) {
    std::lock_guard lock(mu);
    return frames[name];
  };
  const std::string url = bridge::controller_stream_url(engine.endpoint(), "/connections?interval=600000");
  // No silence limit: the one upstream stays open, with the engine's first table only.
  const bridge::StreamParams keeps{bridge::kFeedReceiveTimeout, std::nullopt, true, true, false};
  bridge::StreamParams starts = keeps;
  starts.starts_from_latest = true;
  const auto handle = [&] { return std::make_shared<bridge::StreamHandle>(clock.monotonic()); };
  auto statistics = handle(), late = handle(), page = handle(), stale = handle();

  EXPECT_TRUE(feeds.join("statistics", url, keeps, statistics, recorder("statistics"), spawn));
  ASSERT_TRUE(wait_until([&] { return got("statistics").size() == 1; }, kGuard));
  EXPECT_FALSE(feeds.join("late", url, keeps, late, recorder("late"), spawn));
  EXPECT_FALSE(feeds.join("page", url, starts, page, recorder("page"), spawn));
  ASSERT_TRUE(wait_until([&] { return got("page").size() == 1; }, kGuard));
  EXPECT_EQ(got("page").front(), got("statistics").front());
  EXPECT_TRUE(got("late").empty());

  clock.advance(bridge::kLatestFrameAge + std::chrono::milliseconds(1));
  EXPECT_FALSE(feeds.join("stale", url, starts, stale, recorder("stale"), spawn));
  EXPECT_EQ(feeds.upstreams_opened(), 1u);
  // The hand-overs that were started have ended.
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  EXPECT_TRUE(got("stale").empty());
  for (auto* h : {&statistics, &late, &page, &stale}) (*h)->stop();
  threads.clear();
}

INSTANTIATE_TEST_SUITE_P(Roles, LinkStreams, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(bridge::test::role_name(info.param)); });

// ---- watchdogs, on the injected clock ----

struct Lines {
  Lines() {
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      all.emplace_back(line);
    });
  }
  ~Lines() { platform::log::set_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return all;
  }
  std::mutex mu;
  std::vector<std::string> all;
};

TEST(Watchdogs, TheTrayFeedIsRestartedAfterTwelveSilentSeconds) {
  platform::ManualClock clock(false);
  Lines lines;
  LinkHarness h(clock);
  h.run_with_unreachable_controller();
  h.link.streams().start_tray_traffic_stream();
  const auto first = h.handle("traffic-tray");
  clock.advance(11s);
  EXPECT_FALSE(h.link.streams().tray_watchdog_pass());
  clock.advance(2400ms);
  EXPECT_TRUE(h.link.streams().tray_watchdog_pass());
  EXPECT_NE(h.handle("traffic-tray"), first);
  EXPECT_EQ(lines.get().back(), "[velmoran] tray watchdog: traffic-tray silent 13s, resubscribing");
  // Not while the engine does not run, however silent.
  engine::test::stage_status(*h.app.manager, {State::Starting, ""});
  clock.advance(60s);
  EXPECT_FALSE(h.link.streams().tray_watchdog_pass());
}

TEST(Watchdogs, TheUiFeedsAreRestartedAfterFifteenSilentSeconds) {
  platform::ManualClock clock(false);
  Lines lines;
  LinkHarness h(clock);
  h.run_with_unreachable_controller();
  h.subscribe({"traffic"});
  h.link.streams().start_ui_streams();
  const auto first = h.handle("traffic");
  clock.advance(14900ms);
  EXPECT_FALSE(h.link.streams().page_watchdog_pass());
  clock.advance(100ms);
  EXPECT_TRUE(h.link.streams().page_watchdog_pass());
  EXPECT_NE(h.handle("traffic"), first);
  EXPECT_EQ(lines.get().back(), "[velmoran] page watchdog: traffic/connections silent >=15s, resubscribing");
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 2u);
  // Without the topic the silent stream is not the watchdog's business.
  h.link.streams().drop_topic("traffic");
  clock.advance(60s);
  EXPECT_FALSE(h.link.streams().page_watchdog_pass());
}

TEST(Watchdogs, BothWatchdogsOfASilentFeedReopenItOnce) {
  platform::ManualClock clock(false);
  Lines lines;
  LinkHarness h(clock);
  h.run_with_unreachable_controller();
  // The passes are driven by hand: the background watchdogs would wake at each advance of the
  // clock and run a pass of their own beside the test's.
  h.tray_watchdog_started() = true;
  h.page_watchdog_started() = true;
  h.subscribe({"traffic"});
  h.link.streams().start_tray_traffic_stream();  // the tray stream, then the page's: one upstream
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 1u);
  const auto tray = h.handle("traffic-tray");
  const auto page = h.handle("traffic");
  clock.advance(16s);
  EXPECT_TRUE(h.link.streams().tray_watchdog_pass());  // restarts the UI feeds too
  EXPECT_FALSE(h.link.streams().page_watchdog_pass());
  EXPECT_NE(h.handle("traffic-tray"), tray);
  EXPECT_NE(h.handle("traffic"), page);
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 2u);
  EXPECT_EQ(h.link.streams().feeds().open_upstreams(), 1u);
  // The page's watchdog on its own, a moment later: it joins the fresh upstream.
  clock.advance(16s);
  EXPECT_TRUE(h.link.streams().page_watchdog_pass());
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 3u);
  EXPECT_TRUE(h.link.streams().tray_watchdog_pass());
  EXPECT_EQ(h.link.streams().feeds().upstreams_opened(), 3u);
  EXPECT_EQ(h.link.streams().feeds().open_upstreams(), 1u);
}

}  // namespace
}  // namespace velmoran::app::link
