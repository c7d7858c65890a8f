// test-label: controller
// The feeds' frame handling without an engine: speed texts, the connections payload with its
// process cache, RFC 3339 times, the log cache and the daily file, the statistics samples, and the
// proxies reply as groups.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/engine/bridge/connections.h"
#include "app/engine/bridge/logs.h"
#include "app/engine/bridge/proxies.h"
#include "app/engine/bridge/stats.h"
#include "app/engine/bridge/traffic.h"
#include "app/engine/bridge/test_support.h"
#include "app/engine/bridge/texts.h"
#include "app/language/message_language.h"
#include "core/fs/test_support.h"

namespace velmoran::app::bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool test_wait(const std::function<bool()>& pred) { return test::wait_until(pred, 5s); }

TEST(Traffic, SpeedTextsAndTitle) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B/s"},
      {999, "999B/s"},
      {1000, "1.0K/s"},
      {1536, "1.5K/s"},
      {10188, "9.9K/s"},
      {10240, "10K/s"},
      {1023999, "1.0M/s"},
      {1ULL << 50, "1024T/s"},
      {5 * 1024 * 1024, "5.0M/s"},
      {1ULL << 40, "1.0T/s"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(speed_text(v), text) << v;
  EXPECT_EQ(speed_title({0, 0}), "  0B/s\n  0B/s");
  EXPECT_EQ(speed_title({10240, 1536}), " 10K/s\n1.5K/s");
}

TEST(Traffic, SamplesPayloadAndHistory) {
  EXPECT_EQ(parse_speed_sample(R"({"up":1.5,"down":-3})"), (SpeedSample{0, 0}));
  EXPECT_EQ(parse_speed_sample("[1,2]"), (SpeedSample{0, 0}));
  EXPECT_EQ(parse_speed_sample("{}"), (SpeedSample{0, 0}));
  EXPECT_EQ(parse_speed_sample(" {\"up\":7,\"down\":9}\n"), (SpeedSample{7, 9}));
  EXPECT_EQ(parse_speed_sample("not json"), std::nullopt);
  // The UI gets the engine's value as it is, members in byte order.
  EXPECT_EQ(traffic_event_payload("{\"up\":1,\"down\":2,\"upTotal\":3}\n"), R"({"down":2,"up":1,"upTotal":3})");
  EXPECT_EQ(traffic_event_payload("{\"up\":1} x"), std::nullopt);

  SpeedHistory history;
  for (std::uint64_t i = 0; i < 121; ++i) history.push({i, i});
  const auto samples = history.samples();
  ASSERT_EQ(samples.size(), 120u);
  EXPECT_EQ(samples.front(), (SpeedSample{1, 1}));  // the 121st pushed the oldest out
  history.clear();
  history.push({3, 4});
  EXPECT_EQ(history.json(), R"([{"up":3,"down":4}])");
}

// ---- connections ----

TEST(Connections, Rfc3339Times) {
  EXPECT_EQ(parse_rfc3339_millis("2024-02-29T12:00:00.5+08:00"), 1709179200500);  // 04:00:00.500 UTC
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01t00:00:01.123456789z"), 1123);
  EXPECT_EQ(parse_rfc3339_millis("1969-12-31T23:59:59Z"), -1000);
  EXPECT_EQ(parse_rfc3339_millis("2000-02-29T00:00:00.25-01:30"), 951787800250);
  for (const char* bad :
       {"2023-02-29T12:00:00Z", "2024-01-01 12:00:00Z", "2024-01-01T12:00:00", "2024-01-01T12:00:00.Z",
        "2024-13-01T12:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T12:00:00+24:00", "2024-01-01T12:00:00Zx",
        "2100-02-29T00:00:00Z", "2024-01-01T12:00:00+0800", "２024-01-01T12:00:00Z"})
    EXPECT_EQ(parse_rfc3339_millis(bad), std::nullopt) << bad;
}

Json loopback_metadata() {
  return Json{{"sourceIP", "127.0.0.1"}, {"sourcePort", "52344"}, {"inboundIP", "::ffff:127.0.0.1"},
              {"inboundPort", 7897},     {"network", "tcp"},      {"type", "HTTP"}};
}

TEST(Connections, LookupKeysOnlyForLoopbackTcpToTheListener) {
  const auto key = connection_lookup_key("c1", loopback_metadata());
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->inbound.v6);  // the mapped address counts as IPv4
  EXPECT_EQ(key->source.port, 52344);
  EXPECT_EQ(key->inbound.port, 7897);
  auto v6 = loopback_metadata();
  v6["sourceIP"] = "::1";
  v6["sourcePort"] = "+80";
  ASSERT_TRUE(connection_lookup_key("c1", v6).has_value());
  EXPECT_NE(*connection_lookup_key("c1", v6), *key);

  const std::pair<const char*, Json> refused[] = {
      {"sourceIP", "192.168.1.2"}, {"inboundIP", "10.0.0.1"}, {"sourceIP", "fe80::1"},
      {"network", "udp"},          {"type", "Tun"},           {"type", "Socks"},
      {"sourcePort", 0},           {"sourcePort", "65536"},   {"inboundPort", "-1"},
      {"inboundPort", 1.5},        {"sourcePort", "8 0"},     {"sourceIP", nullptr},
  };
  for (const auto& [field, value] : refused) {
    auto md = loopback_metadata();
    md[field] = value;
    EXPECT_EQ(connection_lookup_key("c1", md), std::nullopt) << field << " " << value.dump();
  }
  EXPECT_EQ(connection_lookup_key("", loopback_metadata()), std::nullopt);
  for (const char* type : {"HTTPS", "Socks4", "Socks5"}) {
    auto md = loopback_metadata();
    md["type"] = type;
    EXPECT_TRUE(connection_lookup_key("c1", md).has_value()) << type;
  }
}

Json payload_of(std::string_view frame, std::int64_t now_ms = 1709179201500, ConnectionProcessCache* cache = nullptr) {
  const auto p = build_connections_payload(frame, now_ms, cache);
  return p ? Json::parse(*p) : Json();
}

TEST(Connections, PayloadRowsAndTotals) {
  EXPECT_EQ(build_connections_payload("{nope", 0), std::nullopt);
  for (const char* empty : {"{}", "[1]", "\"x\"", R"({"connections":null})"})
    EXPECT_EQ(*build_connections_payload(empty, 0),
              R"({"download_total":null,"memory":null,"rows":[],"upload_total":null})")
        << empty;

  const Json frame = {
      {"uploadTotal", 10},
      {"downloadTotal", -1},
      {"memory", 1.5},
      {"connections",
       {{{"id", "a"},
         {"metadata",
          {{"host", ""},
           {"destinationIP", "1.2.3.4"},
           {"destinationPort", "443"},
           {"network", "tcp"},
           {"type", "HTTPS"},
           {"processPath", "/Applications/Tool.app/Contents/MacOS/Tool"}}},
         {"rule", "MATCH"},
         {"rulePayload", ""},
         {"chains", {"node-a", 5, "group-b"}},
         {"upload", -3},
         {"download", 1.5},
         {"start", "2024-02-29T12:00:00.5+08:00"}},
        {{"id", "b"},
         {"metadata", {{"host", "example.com"}, {"destinationPort", 443}, {"processPath", "C:\\Tools\\tool.exe"}}},
         {"rule", "MATCH"},
         {"upload", 7},
         {"download", 9},
         {"start", "2024-03-01T00:00:00Z"}},
        42}}};
  const Json p = payload_of(frame.dump());
  EXPECT_EQ(p.dump().find("\"download_total\":null,\"memory\":null,\"rows\":"), 1u) << p.dump();  // members in order
  EXPECT_EQ(p["upload_total"], 10);
  EXPECT_FALSE(p.contains("truncated"));
  ASSERT_EQ(p["rows"].size(), 3u);
  const Json& a = p["rows"][0];
  EXPECT_EQ(a["host"], "1.2.3.4:443");
  EXPECT_EQ(a["rule"], "MATCH ");
  EXPECT_EQ(a["chains"], "node-a \u2192 group-b");
  EXPECT_EQ(a["process"], "Tool");
  EXPECT_EQ(a["up"], 0);
  EXPECT_EQ(a["down"], 0);
  EXPECT_EQ(a["elapsed_ms"], 1000);
  const Json& b = p["rows"][1];
  EXPECT_EQ(b["host"], "example.com:");
  EXPECT_EQ(b["rule"], "MATCH");
  EXPECT_EQ(b["process"], "tool.exe");
  EXPECT_TRUE(b["elapsed_ms"].is_null());  // a start in the future
  const Json& c = p["rows"][2];
  EXPECT_EQ(c, Json::parse(R"({"chains":"","down":0,"elapsed_ms":null,"host":"","id":"","kind":"","network":"",
                               "process":"","process_path":"","rule":"","up":0})"));
}

TEST(Connections, AtMostAThousandRows) {
  for (const std::size_t n : {1000u, 1001u}) {
    Json frame = {{"connections", Json::array()}};
    for (std::size_t i = 0; i < n; ++i) frame["connections"].push_back({{"id", std::to_string(i)}});
    const Json p = payload_of(frame.dump());
    EXPECT_EQ(p["rows"].size(), 1000u);
    EXPECT_EQ(p["rows"][999]["id"], "999");
    EXPECT_EQ(p.contains("truncated"), n == 1001);
    if (n == 1001) {
      EXPECT_EQ(p["truncated"], 1001);
    }
  }
}

// Connections past the cut are only counted, but a frame whose later text is not JSON is still no
// table; members given twice count with their last value.
TEST(Connections, ConnectionsPastTheCutAreCheckedAndCounted) {
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += (i ? "," : "") + Json{{"id", std::to_string(i)}}.dump();
  const auto frame = [&](const std::string& tail, const std::string& after = "") {
    return R"({"uploadTotal":1,"connections":[)" + rows + tail + "]" + after + "}";
  };
  struct Case {
    std::string text;
    bool table;
    std::optional<std::size_t> truncated;
  };
  const Case cases[] = {
      {frame(""), true, std::nullopt},
      {frame(R"(,{"id":"x","metadata":{"host":"a\"b\u00e9"}},[1,{"a":[true,null,-0.5e3]}],"🇭🇰",7)"), true, 1004},
      {frame(R"(,{"id":})"), false, std::nullopt},
      {frame(",{\"id\":\"\xff\"}"), false, std::nullopt},
      {frame(R"(,{"id":"x"},)"), false, std::nullopt},
      {frame(R"(,{"id":"x"})", R"(,"uploadTotal":2)"), true, 1001},
      {frame(R"(,01)"), false, std::nullopt},
      {frame(R"(,"\ud800")"), false, std::nullopt},
      {frame("") + "x", false, std::nullopt},
      {frame(R"(,{"id":"x"})", R"(,"connections":[{"id":"only"}])"), true, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto payload = build_connections_payload(c.text, 0);
    ASSERT_EQ(payload.has_value(), c.table) << i;
    EXPECT_EQ(Json::accept(c.text), c.table) << i;  // as a full decoding judges it
    if (!payload) continue;
    const Json p = Json::parse(*payload);
    EXPECT_EQ(p.contains("truncated") ? std::optional<std::size_t>(p["truncated"]) : std::nullopt, c.truncated) << i;
  }
  const Json twice = Json::parse(*build_connections_payload(cases[5].text, 0));
  EXPECT_EQ(twice["upload_total"], 2);
  const Json replaced = Json::parse(*build_connections_payload(cases[9].text, 0));
  ASSERT_EQ(replaced["rows"].size(), 1u);
  EXPECT_EQ(replaced["rows"][0]["id"], "only");
  EXPECT_EQ(replaced["upload_total"], 1);
}

// A frame of the engine's form with connections `ids`, each with its upload counter and start.
std::string engine_frame(const std::vector<std::tuple<std::string, std::uint64_t, std::string>>& connections) {
  Json list = Json::array();
  for (const auto& [id, up, host] : connections)
    list.push_back({{"id", id},
                    {"metadata", {{"host", host}, {"destinationPort", "443"}, {"network", "tcp"}}},
                    {"upload", up},
                    {"start", "2024-02-29T04:00:00Z"}});
  return Json{{"connections", list}, {"uploadTotal", 5}, {"downloadTotal", 6}, {"memory", 7}}.dump();
}

// Folds an update into the rows a page holds, as the page does: whole tables replace, changes merge.
void apply_update(std::vector<Json>& rows, const Json& update) {
  if (update.contains("rows")) {
    rows.assign(update["rows"].begin(), update["rows"].end());
    return;
  }
  for (const Json& id : update["closed"]) std::erase_if(rows, [&](const Json& r) { return r["id"] == id; });
  for (const Json& row : update["changed"]) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r["id"] == row["id"]; });
    if (it != rows.end())
      *it = row;
    else
      rows.push_back(row);
  }
}

TEST(Connections, LaterTablesGoOutAsWhatChanged) {
  ConnectionRowsSent sent;
  const std::int64_t t0 = 1709179201500;
  const auto update = [&](const std::string& frame, std::int64_t at) {
    const auto p = build_connections_update(frame, at, sent);
    return p ? Json::parse(*p) : Json();
  };
  const Json first = update(engine_frame({{"a", 1, "a.example"}, {"b", 2, "b.example"}, {"c", 3, "c.example"}}), t0);
  EXPECT_EQ(first["at_ms"], t0);
  EXPECT_EQ(first["rows"].size(), 3u);  // the first table is whole

  // A second later: only the ages moved, nothing changed.
  const Json same =
      update(engine_frame({{"a", 1, "a.example"}, {"b", 2, "b.example"}, {"c", 3, "c.example"}}), t0 + 1000);
  EXPECT_EQ(
      same.dump(),
      R"({"at_ms":1709179202500,"changed":[],"closed":[],"count":3,"download_total":6,"memory":7,"upload_total":5})");

  // A counter grew, a host changed, one closed, one new; a frame that does not parse changes nothing.
  EXPECT_EQ(build_connections_update("{nope", t0, sent), std::nullopt);
  const Json moved =
      update(engine_frame({{"a", 9, "a.example"}, {"c", 3, "c2.example"}, {"d", 4, "d.example"}}), t0 + 2000);
  std::vector<std::string> changed;
  for (const Json& r : moved["changed"]) changed.push_back(r["id"]);
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(moved["closed"], Json::array({"b"}));
  EXPECT_EQ(moved["changed"][0]["elapsed_ms"], 2000 + 1500);

  // What the page holds after the whole table and the changes is the table of the last frame.
  std::vector<Json> held;
  for (const Json& p : {first, same, moved}) apply_update(held, p);
  ConnectionRowsSent fresh;
  const Json whole = Json::parse(*build_connections_update(
      engine_frame({{"a", 9, "a.example"}, {"c", 3, "c2.example"}, {"d", 4, "d.example"}}), t0 + 2000, fresh));
  EXPECT_EQ(Json(held), whole["rows"]);
}

TEST(Connections, AWholeTableWhenIdsNameNoSingleRowAndAtIntervals) {
  const std::string good = engine_frame({{"a", 1, "a.example"}, {"b", 2, "b.example"}});
  const std::pair<const char*, std::string> unnamed[] = {
      {"an id twice", engine_frame({{"a", 1, "a.example"}, {"a", 2, "b.example"}})},
      {"an empty id", engine_frame({{"a", 1, "a.example"}, {"", 2, "b.example"}})},
  };
  for (const auto& [what, frame] : unnamed) {
    ConnectionRowsSent sent;
    ASSERT_TRUE(build_connections_update(good, 0, sent).has_value());
    EXPECT_TRUE(Json::parse(*build_connections_update(frame, 0, sent)).contains("rows")) << what;
    // The table after it is whole again: the rows sent last had no ids to compare with.
    EXPECT_TRUE(Json::parse(*build_connections_update(good, 0, sent)).contains("rows")) << what;
    EXPECT_TRUE(Json::parse(*build_connections_update(good, 0, sent)).contains("changed")) << what;
  }
  ConnectionRowsSent sent;
  std::size_t whole = 0;
  for (std::size_t i = 0; i <= 2 * (kConnectionUpdatesPerTable + 1); ++i)
    whole += Json::parse(*build_connections_update(good, 0, sent)).contains("rows") ? 1 : 0;
  EXPECT_EQ(whole, 3u);
}

TEST(Connections, ProcessesComeFromTheLookupInALaterFrame) {
  platform::ManualClock clock(false);
  std::atomic<int> lookups{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<ConnectionLookupKey> asked;
  std::mutex asked_mu;
  ConnectionProcessCache cache(
      [&](std::vector<ConnectionLookupKey> keys, std::stop_token) -> std::optional<ConnectionProcessMap> {
        ++lookups;
        {
          std::lock_guard lock(asked_mu);
          asked = keys;
        }
        released.wait();
        ConnectionProcessMap m;
        for (const auto& k : keys) m[k] = {"curl", "/usr/bin/curl"};
        return m;
      },
      clock);
  Json frame = {{"connections",
                 {{{"id", "c1"}, {"metadata", loopback_metadata()}},
                  {{"id", "c2"}, {"metadata", loopback_metadata()}},
                  {{"id", "c3"}, {"metadata", Json{{"sourceIP", "8.8.8.8"}}}}}}};
  const auto build = [&] {
    const auto held = cache.lock();
    return payload_of(frame.dump(), 0, &cache);
  };
  Json first = build();
  EXPECT_EQ(first["rows"][0]["process"], "");  // the lookup started for this frame shows later
  EXPECT_TRUE(test_wait([&] { return lookups.load() == 1; }));
  {
    std::lock_guard lock(asked_mu);
    EXPECT_EQ(asked.size(), 2u);  // c3 is not a loopback connection to the listener
  }
  build();  // still running: no second lookup
  release.set_value();
  EXPECT_TRUE(test_wait([&] {
    Json p = build();
    return p["rows"][0]["process"] == "curl";
  }));
  Json later = build();
  EXPECT_EQ(later["rows"][1]["process_path"], "/usr/bin/curl");
  EXPECT_EQ(later["rows"][2]["process"], "");
  EXPECT_EQ(lookups.load(), 1);
  // Connections that closed leave the cache.
  frame["connections"].erase(0);
  build();
  const auto held = cache.lock();
  EXPECT_EQ(cache.size_locked(), 1u);
}

TEST(Connections, LookupsThatBringNothingAreSpacedOut) {
  platform::ManualClock clock(false);
  std::atomic<int> lookups{0};
  ConnectionProcessCache cache(
      [&](std::vector<ConnectionLookupKey>, std::stop_token) -> std::optional<ConnectionProcessMap> {
        ++lookups;
        return std::nullopt;  // ended without an answer
      },
      clock);
  const Json frame = {{"connections", {{{"id", "c1"}, {"metadata", loopback_metadata()}}}}};
  // Builds a frame once the last lookup has ended, so that its miss is counted.
  const auto build_settled = [&] {
    for (;;) {
      const auto held = cache.lock();
      payload_of(frame.dump(), 0, &cache);
      if (!cache.lookup_pending_locked()) return;
    }
  };
  const auto misses = [&] {
    const auto held = cache.lock();
    return cache.misses_locked();
  };
  build_settled();  // lookup 1 starts at t=0
  EXPECT_TRUE(test_wait([&] { return lookups.load() == 1; }));
  for (int k = 2; k <= 3; ++k) {
    clock.advance(5s);
    build_settled();
    EXPECT_TRUE(test_wait([&] { return lookups.load() == k; }));
  }
  clock.advance(5s);
  build_settled();  // collects the third miss; the fourth lookup would start now at 5 s
  EXPECT_EQ(misses(), 3);
  EXPECT_EQ(lookups.load(), 3);
  clock.advance(4s);  // 9 s after the third start
  build_settled();
  EXPECT_EQ(lookups.load(), 3);
  clock.advance(1s);  // 10 s
  build_settled();
  EXPECT_TRUE(test_wait([&] { return lookups.load() == 4; }));
}

// ---- logs ----

TEST(Logs, AdmissionCutsEvictsAndNumbers) {
  LogCache cache;
  cache.generation = 3;
  const auto admit = [&](const Json& record, std::uint64_t generation = 3) {
    std::lock_guard lock(cache.mu);
    return admit_log_entry(cache, generation, record);
  };
  const std::string exact(8192, 'a');
  EXPECT_EQ(admit({{"type", "info"}, {"payload", exact}})->payload, exact);
  // 8,193 bytes ending in a three-byte character that straddles the cut.
  std::string over(8187, 'b');
  over += "\u4e2d\u4e2d";  // 8,193 bytes
  const auto cut = admit({{"type", "warning"}, {"payload", over}});
  EXPECT_LE(cut->payload.size(), 8192u);
  EXPECT_TRUE(cut->payload.ends_with("\u2026"));
  EXPECT_EQ(cut->payload, std::string(8187, 'b') + "\u2026");  // the character at the cut is not split
  EXPECT_EQ(admit({{"type", "\u00e9bcdefghijklmnopqrst"}, {"payload", "x"}})->type, "\u00e9bcdefghijklmnop");
  EXPECT_EQ(admit({{"payload", "no type"}})->type, "info");
  EXPECT_EQ(admit({{"type", 5}, {"payload", "x"}})->type, "info");
  const std::uint64_t before = cache.sequence;
  EXPECT_EQ(admit({{"type", "info"}, {"payload", ""}}), std::nullopt);
  EXPECT_EQ(admit({{"type", "info"}}), std::nullopt);
  EXPECT_EQ(admit(Json::array({1})), std::nullopt);
  EXPECT_EQ(admit({{"payload", "old stream"}}, 2), std::nullopt);  // a winding-down reader
  EXPECT_EQ(cache.sequence, before);

  for (int i = 0; i < 2001; ++i) admit({{"payload", "p" + std::to_string(i)}});
  EXPECT_EQ(cache.entries.size(), 2000u);
  EXPECT_EQ(cache.entries.front().payload, "p1");
  // Large payloads are evicted by the byte limit first.
  for (int i = 0; i < 300; ++i) admit({{"payload", std::string(8000, 'z')}});
  EXPECT_LE(cache.bytes, kLogCacheBytes);
  EXPECT_LT(cache.entries.size(), 300u);

  const std::uint64_t last = cache.sequence;
  clear_log_cache(cache);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.bytes, 0u);
  EXPECT_EQ(admit({{"payload", "next"}})->sequence, last + 1);  // the sequence continues
  std::lock_guard lock(cache.mu);
  EXPECT_EQ(log_snapshot_json(log_cache_snapshot(cache)), R"({"entries":[{"sequence":)" + std::to_string(last + 1) +
                                                              R"(,"type":"info","payload":"next"}],"sequence":)" +
                                                              std::to_string(last + 1) +
                                                              R"(,"connected":false,"generation":3})");
}

TEST(Logs, DailyFilesArePrivateFromTheirFirstLineAndFollowTheDate) {
  core::fs::testing::TempDir dir;
  const auto logs = dir.path() / "logs";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto day1 = sys_days{2026y / 3 / 7} + 23h + 59min + 58s;
  const auto day2 = sys_days{2026y / 3 / 8} + 0h + 0min + 1s;
  const std::string long_payload(9000, 'x');
  {
    DailyLogWriter writer(logs);
    writer.write(R"({"type":"warning","payload":"first"})", day1);
    ASSERT_TRUE(std::filesystem::exists(logs / "2026-03-07.log"));
    EXPECT_EQ(core::fs::testing::mode_of(logs), 0700u);
    EXPECT_EQ(core::fs::testing::mode_of(logs / "2026-03-07.log"), 0600u);
    writer.write(R"({"payload":"untyped, with a very long type of twenty characters below"})", day1);
    writer.write(R"({"type":"twenty-characters-xx","payload":"whole type"})", day1);
    writer.write(R"({"type":"info","payload":""})", day1);
    writer.write("not json", day1);
    // A line feed or another control character in the engine's words forges no line: escaped, and
    // nothing cut (a payload past the cache's 8 KiB goes to the file whole).
    writer.write(R"({"type":"warn\ning","payload":"a\n23:59:58 [error] forged\r\u001b[31m \\ done"})", day1);
    writer.write(nlohmann::json{{"payload", long_payload + "\n"}}.dump(), day1);
    writer.write(R"({"type":"info","payload":"after midnight"})", day2);
  }
  EXPECT_EQ(core::fs::testing::slurp(logs / "2026-03-07.log"),
            "23:59:58 [warning] first\n23:59:58 [info] untyped, with a very long type of twenty characters below\n"
            "23:59:58 [twenty-characters-xx] whole type\n"
            "23:59:58 [warn\\ning] a\\n23:59:58 [error] forged\\r\\x1b[31m \\\\ done\n"
            "23:59:58 [info] " +
                long_payload + "\\n\n");
  EXPECT_EQ(core::fs::testing::slurp(logs / "2026-03-08.log"), "00:00:01 [info] after midnight\n");

  // A link planted where the day's file goes is not followed: the line is dropped.
  const auto planted = dir.path() / "elsewhere.txt";
  core::fs::testing::put(planted, "keep\n");
  std::filesystem::create_symlink(planted, logs / "2026-03-09.log");
  {
    DailyLogWriter writer(logs);
    writer.write(R"({"payload":"refused"})", sys_days{2026y / 3 / 9} + 1h);
  }
  EXPECT_EQ(core::fs::testing::slurp(planted), "keep\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Logs, LocalTimeParts) {
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6} + std::chrono::hours(20) +
                 std::chrono::minutes(5) + std::chrono::seconds(3);
  const LocalNow now = local_now_parts(t);
  EXPECT_EQ(now.date_text(), "2026-03-07");
  EXPECT_EQ(now.time, "05:05:03");
  ::unsetenv("TZ");
  ::tzset();
}

// ---- statistics ----

TEST(Stats, SamplesOfAFrame) {
  const auto samples = parse_stats_frame(R"({"connections":[
      {"id":"a","upload":1000,"download":5000,"metadata":{"host":"example.com"},"chains":["n1","g"]},
      {"id":"b","upload":-1,"download":2.5,"metadata":{"host":"","destinationIP":"1.2.3.4"},"chains":[]},
      {"id":"c","metadata":{"host":"","destinationIP":""},"chains":["",1]},
      {"id":"d"}]})");
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples->size(), 4u);
  EXPECT_EQ((*samples)[0].domain, "example.com");
  EXPECT_EQ((*samples)[0].node, "n1");
  EXPECT_EQ((*samples)[0].upload, 1000u);
  EXPECT_EQ((*samples)[1].domain, "1.2.3.4");
  EXPECT_EQ((*samples)[1].node, "unknown");
  EXPECT_EQ((*samples)[1].upload, 0u);
  EXPECT_EQ((*samples)[2].domain, "unknown");
  EXPECT_EQ((*samples)[2].node, "");
  EXPECT_EQ((*samples)[3].domain, "unknown");
  EXPECT_TRUE(parse_stats_frame(R"({"connections":[]})")->empty());
  // A member given twice counts with its last value.
  const auto twice = parse_stats_frame(
      R"({"connections":null,"connections":[{"id":"a","upload":7,"metadata":{"host":"x"},"upload":9,"metadata":{}}]})");
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ((*twice)[0].upload, 9u);
  EXPECT_EQ((*twice)[0].domain, "unknown");
  for (const char* dropped :
       {R"({"connections":[{"id":"a"},{"upload":1}]})", R"({"connections":[{"id":1}]})", R"({"connections":[5]})",
        R"({"connections":null})", "[]", "x", R"({"connections":[{"id":"a","chains":["n",]}]})",
        R"({"connections":[{"id":"a"}],"memory":})", R"({"connections":[{"id":"a"}],"connections":null})",
        R"({"connections":[]} x)"})
    EXPECT_EQ(parse_stats_frame(dropped), std::nullopt) << dropped;
}

// ---- proxies ----

TEST(Proxies, GroupsOfAReply) {
  const char* reply = R"({"proxies":{
    "Proxy":{"type":"Selector","now":"a","all":["a","b","missing",3,"Auto"]},
    "Auto":{"type":"URLTest","now":"","fixed":"","all":["a"]},
    "GLOBAL":{"type":"Selector","now":"Proxy","all":["Proxy"]},
    "Zeta":{"type":"Fallback","fixed":"b","all":["b"]},
    "DIRECT":{"type":"Direct","all":[]},
    "REJECT":{"type":"Reject","all":[]},
    "PASS":{"type":"Pass","all":[]},
    "COMPATIBLE":{"type":"Compatible","all":[]},
    "Relay":{"type":"Relay"},
    "a":{"type":"Shadowsocks","alive":false,"history":[{"delay":120},{"delay":0}]},
    "b":{"type":"Vmess","history":[{"delay":80}],
         "extra":{"http://www.gstatic.com/generate_204":{"history":[{"delay":90}]}}}}})";
  const auto table = read_proxy_groups(reply);
  ASSERT_TRUE(table.has_value()) << localized(table.error());
  std::vector<std::string> names;
  for (const auto& g : table->groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Auto", "Proxy", "Zeta", "GLOBAL"}));
  const ProxyGroup& auto_group = table->groups[0];
  EXPECT_EQ(auto_group.now, std::optional<std::string>(""));
  EXPECT_EQ(auto_group.fixed, std::nullopt);
  const ProxyGroup& proxy = table->groups[1];
  ASSERT_EQ(proxy.members.size(), 4u);
  EXPECT_EQ(table->node(proxy.members[0]), (ProxyNode{"a", "Shadowsocks", false, std::nullopt}));  // last delay 0
  EXPECT_EQ(table->node(proxy.members[1]), (ProxyNode{"b", "Vmess", true, 90}));  // the primary probe's history
  EXPECT_EQ(table->node(proxy.members[2]), (ProxyNode{"missing", "", true, std::nullopt}));
  EXPECT_EQ(table->node(proxy.members[3]).kind, "URLTest");
  EXPECT_EQ(table->groups[2].fixed, std::optional<std::string>("b"));
  // "a" of Auto and of Proxy, "b" of Proxy and of Zeta, "Proxy" of GLOBAL: one node each.
  EXPECT_EQ(auto_group.members, std::vector<std::uint32_t>{proxy.members[0]});
  EXPECT_EQ(table->groups[2].members, std::vector<std::uint32_t>{proxy.members[1]});
  EXPECT_EQ(table->nodes.size(), 5u);
  EXPECT_EQ(table->node(table->groups[3].members.at(0)), (ProxyNode{"Proxy", "Selector", true, std::nullopt}));

  EXPECT_EQ(*read_proxy_groups(R"({"proxies":{}})"), ProxyGroups{});
}

// A reply that lists few nodes in many groups (or many times in one) holds and writes each node
// once: what it costs grows with its own size, not with the groups times their members.
TEST(Proxies, EachNodeIsKeptAndWrittenOnceHoweverManyGroupsListIt) {
  constexpr int kNodes = 1500, kGroups = 350;
  std::string reply = R"({"proxies":{)";
  for (int n = 0; n < kNodes; ++n)
    reply += fmt::format(R"("node {:04}":{{"type":"Vmess","history":[{{"delay":{}}}]}},)", n, n + 1);
  std::string all;
  for (int n = 0; n < kNodes; ++n) all += fmt::format(R"({}"node {:04}")", n == 0 ? "" : ",", n);
  for (int g = 0; g < kGroups; ++g) reply += fmt::format(R"("group {:03}":{{"type":"Selector","all":[{}]}},)", g, all);
  reply += R"("GLOBAL":{"type":"Selector","all":[)" + all + ',' + all + "]}}}";

  const auto table = read_proxy_groups(reply);
  ASSERT_TRUE(table.has_value()) << localized(table.error());
  ASSERT_EQ(table->groups.size(), kGroups + 1u);
  EXPECT_EQ(table->nodes.size(), std::size_t{kNodes});
  EXPECT_EQ(table->groups.back().name, "GLOBAL");
  EXPECT_EQ(table->groups.back().members.size(), 2u * kNodes);
  for (const ProxyGroup& g : table->groups) {
    for (std::size_t i = 0; i < g.members.size(); ++i) {
      const ProxyNode& n = table->node(g.members[i]);
      ASSERT_EQ(n.name, fmt::format("node {:04}", i % kNodes)) << g.name;
      ASSERT_EQ(n.delay_ms, i % kNodes + 1) << g.name;
    }
  }
  // The written form: every node once, then each member as its index (at most "1499," here).
  const std::string written = write_proxy_groups(*table);
  const Json parsed = Json::parse(written);
  EXPECT_EQ(parsed["nodes"].size(), std::size_t{kNodes});
  EXPECT_EQ(parsed["nodes"][7], (Json{{"name", "node 0007"}, {"kind", "Vmess"}, {"alive", true}, {"delay_ms", 8}}));
  EXPECT_EQ(parsed["groups"][0]["members"][7], 7);
  const std::size_t references = (kGroups + 2u) * kNodes;
  EXPECT_LT(written.size(), kNodes * 80u + kGroups * 80u + references * 5u);
}

// What one reply may expand to is bounded: past either limit it is refused as a whole with the
// limit's own message, and reading stops where the limit is passed.
TEST(Proxies, AReplyPastTheLimitsIsRefused) {
  set_message_language("en");
  const ProxyReplyLimits small{4, 6};
  // Exactly at both limits: read. Member names of entries that are no group count too, and so do
  // those of an entry given twice.
  const char* at_limits = R"({"proxies":{"G":{"type":"Selector","all":["a","b"]},"D":{"type":"Direct","all":["a"]},)"
                          R"("a":{},"G":{"type":"Selector","all":["a","b","c"]}}})";
  const auto read = read_proxy_groups(at_limits, small);
  ASSERT_TRUE(read.has_value()) << localized(read.error());
  EXPECT_EQ(read->groups.at(0).members.size(), 3u);
  const char* one_member_more =
      R"({"proxies":{"G":{"type":"Selector","all":["a","b"]},"D":{"type":"Direct","all":["a"]},)"
      R"("a":{},"G":{"type":"Selector","all":["a","b","c","d"]}}})";
  EXPECT_EQ(localized(read_proxy_groups(one_member_more, small).error()),
            "The engine's groups list more than 6 members in all, too many to read");
  EXPECT_EQ(localized(read_proxy_groups(R"({"proxies":{"a":1,"b":2,"c":3,"d":4,"e":5}})", small).error()),
            "The engine lists more than 4 proxies, too many to read");
  set_message_language("zh");
  EXPECT_EQ(localized(read_proxy_groups(R"({"proxies":{"a":1,"b":2,"c":3,"d":4,"e":5}})", small).error()),
            "内核列出的代理超过 4 个，过多无法读取");
  set_message_language("en");
  // A limit passed in the middle of a broken reply is still the answer: nothing after it is read.
  EXPECT_TRUE(
      read_proxy_groups(R"({"proxies":{"a":1,"b":2,"c":3,"d":4,"e":5,)", small).error().is(texts::too_many_proxies));

  // The default limits: a reply of a few MiB that names one node over a million times.
  std::string hostile = R"({"proxies":{"a":{"type":"Vmess"},"G":{"type":"Selector","all":[)";
  const std::size_t names = ProxyReplyLimits{}.members + 1;
  hostile.reserve(hostile.size() + names * 4 + 8);
  for (std::size_t i = 0; i < names; ++i) hostile += i == 0 ? R"("a")" : R"(,"a")";
  hostile += "]}}}";
  EXPECT_TRUE(read_proxy_groups(hostile).error().is(texts::too_many_group_members));
  hostile.replace(hostile.size() - 8, 4, "");  // one name fewer: within the limit, and one node
  const auto within = read_proxy_groups(hostile);
  ASSERT_TRUE(within.has_value()) << localized(within.error());
  EXPECT_EQ(within->nodes.size(), 1u);
  EXPECT_EQ(within->groups.at(0).members.size(), names - 1);
}

// What each kind of entry and member adds to the groups, and what it does not: every other member
// of the reply is checked and skipped.
TEST(Proxies, ReadsEveryKindOfEntryAsTheGroupsCountIt) {
  struct Case {
    const char* reply;
    const char* groups;  // test::groups_text of the reading
  };
  const Case cases[] = {
      // Members of every kind the groups read, beside ones they do not: only texts are members, an
      // "alive" that is no boolean is alive, a history whose last record is no object has no delay,
      // another URL's history in "extra" leaves the entry's own.
      {R"({"x":1,"proxies":{"G":{"type":"Selector","now":"a","fixed":"b","all":["a","b",["c"],{"d":1}],"udp":true},
          "a":{"type":"Vmess","server":"h","alive":"yes","history":[{"time":"t","delay":5},7]},
          "b":{"type":"Trojan","alive":false,"history":[{"time":"t","delay":9}],
               "extra":{"https://other.example/204":{"history":[{"delay":3}]}}}}})",
       "G (Selector) now=a fixed=b: a[Vmess] b[Trojan,down,9ms]\n"},
      // The probe URLs' histories decide (a: the second probe's alone, none; b: the primary probe's;
      // c: the primary probe's record is no object; e: the secure probe's); "extra" that is no
      // object leaves the entry's own history (d).
      {R"({"proxies":{"G":{"type":"URLTest","all":["a","b","c","d","e"]},
          "a":{"history":[{"delay":7}],"extra":{"https://cp.cloudflare.com/generate_204":{"history":[{"delay":3}]}}},
          "b":{"history":[{"delay":7}],"extra":{"http://www.gstatic.com/generate_204":{"history":[{"delay":4,"x":[1]}]}}},
          "c":{"history":[{"delay":7}],"extra":{"http://www.gstatic.com/generate_204":"no"}},
          "d":{"history":[{"delay":7}],"extra":[]},
          "e":{"history":[{"delay":7},{"delay":-2}],"extra":{"https://www.gstatic.com/generate_204":1}}}})",
       "G (URLTest) now=- fixed=-: a[] b[,4ms] c[] d[,7ms] e[]\n"},
      // Delays that are no delay: 0, fractions, texts, a last record without one, a history that is no
      // array.
      {R"({"proxies":{"G":{"type":"Selector","all":["a","b","c","d","e"]},"a":{"history":[{"delay":0}]},
          "b":{"history":[{"delay":5.0}]},"c":{"history":[{"delay":"5"}]},"d":{"history":[{"delay":5},{}]},
          "e":{"history":{"delay":5}}}})",
       "G (Selector) now=- fixed=-: a[] b[] c[] d[] e[]\n"},
      // A member or entry given twice counts with its last value.
      {R"({"proxies":{"G":{"type":"Selector","all":["a"],"all":["b"]},"b":{"history":[{"delay":2}],"history":[]}}})",
       "G (Selector) now=- fixed=-: b[]\n"},
      {R"({"proxies":{"G":{"type":"Selector","all":["a"]},"a":{"type":"Vmess"},"a":7,"G":{"type":"Relay","all":[]}}})",
       "G (Relay) now=- fixed=-:\n"},
      {R"({"proxies":{"G":{"type":"Selector","all":["a"]}},"proxies":{"H":{"type":"Fallback","now":5,"all":[]}}})",
       "H (Fallback) now=- fixed=-:\n"},
      // Kinds that are no group (Direct, Pass) are members still; a type that is no text is none, and
      // so is the kind of a member the reply has no entry for.
      {R"({"proxies":{"D":{"type":"Direct","all":["a"]},"G":{"type":7,"alive":1,"all":["D",5,null,"zz"]},"a":[],
          "GLOBAL":{"all":["G"],"now":"G"},"Z":{"type":"Pass","all":[]}}})",
       "G () now=- fixed=-: D[Direct] zz[]\nGLOBAL () now=G fixed=-: G[]\n"},
      {R"({"proxies":{}})", ""},
  };
  for (const Case& c : cases) {
    const auto read = read_proxy_groups(c.reply);
    ASSERT_TRUE(read.has_value()) << localized(read.error()) << c.reply;
    EXPECT_EQ(test::groups_text(*read), c.groups) << c.reply;
  }
  // A reply without a proxies object is malformed; an error anywhere, even in what the groups do
  // not use, fails the read with the parser's message.
  for (const char* reply : {R"({"proxies":[]})", R"([{"proxies":{}}])", R"({"proxies":{}, "proxies":1})", R"({})", "7"})
    EXPECT_TRUE(read_proxy_groups(reply).error().is(texts::malformed_proxies)) << reply;
  EXPECT_EQ(localized(read_proxy_groups(R"({"proxies":{},"x":[1,}})").error()),
            "decode /proxies: expected value at line 1 column 22");
  for (const char* broken :
       {R"({"proxies":{"a":{"server":"\x"}}})", R"({"proxies":{}} x)", "[1", R"({"proxies":{"a":{"all":["b")",
        R"({"proxies":{"a":{"history":[{"delay":01}]}}})", "{\"proxies\":{\"a\":\"\x01\"}}"})
    EXPECT_EQ(localized(read_proxy_groups(broken).error()),
              "decode /proxies: " + localized(parse_controller_json(broken).error()))
        << broken;
  // Bytes that are not UTF-8 read as U+FFFD, in names as anywhere.
  const auto repaired = read_proxy_groups("{\"proxies\":{\"G\xff\":{\"type\":\"Selector\",\"all\":[\"a\"]}}}");
  ASSERT_TRUE(repaired.has_value()) << localized(repaired.error());
  EXPECT_EQ(repaired->groups.at(0).name, "G\xEF\xBF\xBD");
}

TEST(Proxies, LatestDelayByProbeUrl) {
  const auto delay = [](const char* text) { return proxy_latest_delay(Json::parse(text)); };
  EXPECT_EQ(delay(R"({"history":[{"delay":5},{"delay":7}]})"), 7u);
  EXPECT_EQ(delay(R"({"history":[]})"), std::nullopt);
  EXPECT_EQ(delay(R"({"history":[{"delay":-1}]})"), std::nullopt);
  EXPECT_EQ(
      delay(
          R"({"history":[{"delay":7}],"extra":{"https://cp.cloudflare.com/generate_204":{"history":[{"delay":3}]}}})"),
      std::nullopt);  // only the second probe's history: none
  EXPECT_EQ(delay(R"({"history":[{"delay":7}],"extra":{"https://other.example/204":{"history":[{"delay":3}]}}})"), 7u);
  EXPECT_EQ(delay(R"({"history":[{"delay":7}],"extra":{}})"), 7u);
  EXPECT_EQ(
      delay(R"({"history":[{"delay":7}],"extra":{"http://www.gstatic.com/generate_204":{"history":[{"delay":0}]}}})"),
      std::nullopt);
  EXPECT_EQ(delay("[1]"), std::nullopt);
}

TEST(Proxies, ProfileOrderAndJsonForm) {
  std::vector<ProxyGroup> groups;
  for (const char* n : {"A", "B", "C", "GLOBAL"})
    groups.push_back(ProxyGroup{n, "Selector", std::nullopt, std::nullopt, {}});
  order_proxy_groups(groups, profile_group_names(R"(
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [B]}
  - {type: select}
  - name: B
    type: select
  - {name: A, type: select}
  - {name: B, type: url-test}
)"));
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C", "GLOBAL"}));
  EXPECT_TRUE(profile_group_names(R"({"outbounds":[]})").empty());  // a sing-box profile
  EXPECT_TRUE(profile_group_names("proxy-groups: {a: 1}").empty());
  EXPECT_TRUE(profile_group_names(": : bad yaml [").empty());

  ProxyGroupsBuilder built;
  const ProxyNode quoted{"n\"1", "", true, std::nullopt}, accented{"\u00e9", "Vmess", false, 12};
  built.add_group("Auto", "URLTest", "", std::nullopt);
  for (const ProxyNode* n : {&quoted, &accented}) built.add_member(n->name, [&] { return *n; });
  built.add_group("Empty", "Selector", std::nullopt, "x");
  built.add_group("Both", "Selector", "\u00e9", std::nullopt);
  for (const ProxyNode* n : {&accented, &quoted, &accented}) built.add_member(n->name, [&] { return *n; });
  EXPECT_EQ(write_proxy_groups(built.finish()),
            R"({"nodes":[{"name":"n\"1","kind":"","alive":true,"delay_ms":null},)"
            R"({"name":"é","kind":"Vmess","alive":false,"delay_ms":12}],)"
            R"("groups":[{"name":"Auto","kind":"URLTest","now":"","fixed":null,"members":[0,1]},)"
            R"({"name":"Empty","kind":"Selector","now":null,"fixed":"x","members":[]},)"
            R"({"name":"Both","kind":"Selector","now":"é","fixed":null,"members":[1,0,1]}]})");
  EXPECT_EQ(write_proxy_groups({}), R"({"nodes":[],"groups":[]})");
}

TEST(Proxies, FinalTargetHintOfAConfiguration) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // sing-box: route.final, an empty text included; a broken document gives none.
      {R"(  {"route":{"final":"Proxy","rules":[]}})", "Proxy"},
      {R"({"route":{"final":""}})", ""},
      {R"({"route":{"rules":[]}})", std::nullopt},
      {R"({"route":{"final":)", std::nullopt},
      // mihomo: the first catch-all rule line decides, its target cut of white space.
      {"rules:\r\n  - DOMAIN,a.com,DIRECT\r\n  - MATCH, Proxy ,no-resolve\r\n  - MATCH,Other\r\n", "Proxy"},
      {"rules:\n  - match,Auto\n", "Auto"},
      {"rules:\n  - 'Match,Quoted'\n", "Quoted"},
      {"rules:\n  - MATCH,\n  - MATCH,Later\n", std::nullopt},
      {"rules:\n  - DOMAIN,a.com,DIRECT\n", std::nullopt},
  };
  for (const auto& [config, hint] : cases) EXPECT_EQ(config_final_target(config), hint) << config;
}

TEST(Proxies, FormEncoding) { EXPECT_EQ(form_encode("https://a.b/c d?e=*~"), "https%3A%2F%2Fa.b%2Fc+d%3Fe%3D*%7E"); }

}  // namespace
}  // namespace velmoran::app::bridge
