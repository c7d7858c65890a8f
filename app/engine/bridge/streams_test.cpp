// test-label: controller
// Named streams: the registry's restart rule, stop and silence, and the reader loop against the
// real stand-in engine (frames, ticks, silence, the token, a stop by flag, a server that goes away).
#include "app/engine/bridge/streams.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "app/engine/bridge/controller.h"
#include "app/engine/bridge/test_support.h"
#include "app/engine/bridge/websocket_client.h"

namespace velmoran::app::bridge {
namespace {

using test::Role;
using test::StandinEngine;
using namespace std::chrono_literals;

TEST(StreamRegistryTest, RestartStopAndSilence) {
  platform::ManualClock clock;
  Streams streams;
  std::promise<std::shared_ptr<StreamHandle>> first_seen;
  auto first = start_named_stream(
      streams.registry, "traffic", [&](std::shared_ptr<StreamHandle> h, std::stop_token) { first_seen.set_value(h); },
      clock);
  EXPECT_EQ(first_seen.get_future().get(), first);  // the reader thread got the registered handle
  EXPECT_TRUE(first->running());

  clock.advance(3s);
  EXPECT_EQ(stream_silence(streams.registry, "traffic", clock), std::optional<StreamDuration>(3s));
  auto second =
      start_named_stream(streams.registry, "traffic", [](std::shared_ptr<StreamHandle>, std::stop_token) {}, clock);
  EXPECT_FALSE(first->running());  // the newest start wins
  EXPECT_TRUE(second->running());
  EXPECT_EQ(stream_silence(streams.registry, "traffic", clock), std::optional<StreamDuration>(0s));

  // A stopped handle stays registered and its silence keeps growing.
  stop_named_stream(streams.registry, "traffic");
  EXPECT_FALSE(second->running());
  clock.advance(2s);
  EXPECT_EQ(stream_silence(streams.registry, "traffic", clock), std::optional<StreamDuration>(2s));
  second->touch(clock.monotonic() + 1s);  // a last activity ahead of the clock reads as zero
  EXPECT_EQ(stream_silence(streams.registry, "traffic", clock), std::optional<StreamDuration>(0s));

  // Names never registered: nothing happens, no silence.
  stop_named_stream(streams.registry, "logs-file");
  EXPECT_EQ(stream_silence(streams.registry, "logs-file", clock), std::nullopt);

  // The hub topic goes with its subscribers; a name that is no topic leaves the hub alone.
  streams.hub.topics["logs"] = {"a", "b"};
  streams.hub.topics["traffic"] = {"home:1"};
  auto logs =
      start_named_stream(streams.registry, "logs-cache", [](std::shared_ptr<StreamHandle>, std::stop_token) {}, clock);
  stream_hub_remove(streams, "logs-cache");
  EXPECT_FALSE(logs->running());
  EXPECT_EQ(streams.hub.topics.size(), 2u);
  auto traffic =
      start_named_stream(streams.registry, "traffic", [](std::shared_ptr<StreamHandle>, std::stop_token) {}, clock);
  stream_hub_remove(streams, "traffic");
  EXPECT_FALSE(traffic->running());
  EXPECT_EQ(streams.hub.topics.count("traffic"), 0u);
  EXPECT_EQ(streams.hub.topics.count("logs"), 1u);
}

// What a reader saw, shared with the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> frames;
  int ticks = 0;
  std::atomic<int> connected{0}, connect_failed{0}, lost{0};
  std::size_t frame_count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// Runs run_stream_reader on a thread of its own; the destructor stops it by its flag and joins.
class Reader {
 public:
  Reader(std::string url, StreamParams params, Seen& seen, std::function<bool()> tick_wanted = {})
      : handle(std::make_shared<StreamHandle>(platform::system_clock().monotonic())) {
    StreamHooks hooks{[&seen] { ++seen.connected; }, [&seen] { ++seen.connect_failed; }, [&seen] { ++seen.lost; },
                      std::move(tick_wanted)};
    thread_ = std::thread([this, url = std::move(url), params, hooks, &seen] {
      run_stream_reader(
          url, handle, params,
          [&seen](std::optional<std::string_view> frame) {
            std::lock_guard lock(seen.mu);
            if (frame)
              seen.frames.emplace_back(*frame);
            else
              ++seen.ticks;
          },
          hooks);
      done_.set_value();
    });
    ended_ = done_.get_future();
  }
  // Clears the flag; true when the reader ended within `limit`.
  bool stop(std::chrono::milliseconds limit) {
    handle->stop();
    return ended_.wait_for(limit) == std::future_status::ready;
  }
  ~Reader() {
    handle->stop();
    thread_.join();
  }
  std::shared_ptr<StreamHandle> handle;

 private:
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

using standin::test::proxied_request;

class StreamEngine : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.start()); }
  StandinEngine engine{GetParam()};
};

TEST_P(StreamEngine, TrafficFramesArriveAndAStoppedReaderEnds) {
  Seen seen, quiet_seen;
  const auto url = controller_stream_url(engine.endpoint(), kTrafficStream.path);
  Reader reader(url, kTrafficStream.params, seen);
  // The same frames on a reader whose feed does not refresh its handle.
  StreamParams no_refresh = kTrafficStream.params;
  no_refresh.refreshes_activity = false;
  Reader quiet(url, no_refresh, quiet_seen);
  const auto created = reader.handle->last_activity();
  const auto quiet_created = quiet.handle->last_activity();
  ASSERT_TRUE(test::wait_until([&] { return seen.frame_count() >= 2 && quiet_seen.frame_count() >= 2; }, 5s));
  {
    std::lock_guard lock(seen.mu);
    for (const auto& f : seen.frames) {
      ASSERT_TRUE(f.ends_with("\n")) << f;
      const auto j = nlohmann::json::parse(f);
      EXPECT_TRUE(j.contains("up") && j.contains("down")) << f;
    }
  }
  EXPECT_EQ(seen.connected.load(), 1);
  EXPECT_GT(reader.handle->last_activity(), created);  // text refreshed the handle
  EXPECT_EQ(quiet.handle->last_activity(), quiet_created);
  EXPECT_TRUE(reader.stop(kTrafficStream.params.receive_timeout + 1s));
  EXPECT_EQ(seen.lost.load(), 0);  // a stop is no loss
}

TEST_P(StreamEngine, LogStreamTicksAndKeepsAQuietConnection) {
  Seen seen;
  const std::string url = controller_stream_url(engine.endpoint(), kLogsFileStream.path);
  ASSERT_NE(url.find("/logs?level=info&token="), std::string::npos);
  Reader reader(url, kLogsFileStream.params, seen);
  ASSERT_TRUE(test::wait_until([&] { return seen.connected.load() == 1; }, 5s));
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_GE(seen.ticks, 3);  // one per 300 ms receive time-out
  }
  EXPECT_EQ(seen.connected.load(), 1);  // no silence limit: the connection stays
  EXPECT_EQ(seen.lost.load(), 0);
  EXPECT_TRUE(reader.stop(kLogsFileStream.params.receive_timeout + 1s));
}

TEST_P(StreamEngine, AQuietLogStreamTicksOnlyWhileItsHandlerWantsTicks) {
  Seen seen;
  std::atomic<bool> wanted{false};
  Reader reader(controller_stream_url(engine.endpoint(), kLogsCacheStream.path), kLogsCacheStream.params, seen,
                [&wanted] { return wanted.load(); });
  ASSERT_TRUE(test::wait_until([&] { return seen.connected.load() == 1; }, 5s));
  std::this_thread::sleep_for(1s);  // three receive time-outs
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.ticks, 0) << "no tick while the handler wants none";
  }
  // A read already under way waits for a message; the first log line ends it, and the reads after
  // it tick again.
  wanted = true;
  proxied_request(engine.mixed, engine.ctl);
  ASSERT_TRUE(test::wait_until([&] { return seen.frame_count() >= 1; }, 10s));
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(seen.mu);
        return seen.ticks >= 2;
      },
      10s));
  // With no time-out near, the stop alone ends the reader's wait.
  wanted = false;
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(reader.stop(kQuietReceiveLimit / 2));
  EXPECT_EQ(seen.lost.load(), 0);
}

TEST_P(StreamEngine, ASilentConnectionIsGivenUpAndReopened) {
  Seen seen;
  // The log stream stays quiet here: with a silence limit it is given up and reopened.
  const StreamParams params{100ms, 400ms, true};
  Reader reader(controller_stream_url(engine.endpoint(), "/logs?level=error"), params, seen);
  ASSERT_TRUE(test::wait_until([&] { return seen.connected.load() >= 2; }, 5s));
  EXPECT_GE(seen.lost.load(), 1);
  EXPECT_EQ(seen.connect_failed.load(), 0);
}

TEST_P(StreamEngine, AFeedSilentForMoreThanFiveSecondsReconnectsWhileALogFeedStays) {
  engine.fault("silent_stream=/traffic");
  Seen traffic, logs;
  Reader feed(controller_stream_url(engine.endpoint(), kTrafficStream.path), kTrafficStream.params, traffic);
  // The same silent stream read with the log feeds' parameters (no silence limit).
  Reader file(controller_stream_url(engine.endpoint(), "/traffic?quiet=1"), kLogsFileStream.params, logs);
  ASSERT_TRUE(test::wait_until([&] { return traffic.connected.load() >= 2; }, 9s));
  EXPECT_EQ(traffic.lost.load(), 1);
  EXPECT_EQ(logs.connected.load(), 1);  // no silence limit: the quiet connection is kept
  EXPECT_EQ(logs.lost.load(), 0);
}

TEST_P(StreamEngine, LargeFragmentedMessagesArriveWhole) {
  engine.fault("generated_connections=10000");
  engine.fault("ws_fragment=4096");
  Seen seen;
  Reader reader(controller_stream_url(engine.endpoint(), kConnectionsStream.path), kConnectionsStream.params, seen);
  ASSERT_TRUE(test::wait_until([&] { return seen.frame_count() >= 2; }, 30s));
  std::lock_guard lock(seen.mu);
  const auto frame = nlohmann::json::parse(seen.frames.back());
  EXPECT_EQ(frame["connections"].size(), 10000u);
  EXPECT_GT(seen.frames.back().size(), 4u * 1024 * 1024);
}

TEST_P(StreamEngine, AWrongTokenNeverConnects) {
  const auto refused = WebSocketConnection::open(controller_stream_url(engine.endpoint("wrong-one"), "/traffic"), 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "handshake refused: HTTP 401");

  Seen seen;
  Reader reader(controller_stream_url(engine.endpoint("wrong-one"), "/traffic"), kTrafficStream.params, seen);
  ASSERT_TRUE(test::wait_until([&] { return seen.connect_failed.load() >= 2; }, 4s));  // retried every second
  EXPECT_EQ(seen.connected.load(), 0);
  EXPECT_EQ(seen.frame_count(), 0u);
}

TEST_P(StreamEngine, AServerThatGoesAwayIsRetriedUntilItComesBack) {
  Seen seen;
  const auto url = controller_stream_url(engine.endpoint(), "/traffic");
  Reader reader(url, kTrafficStream.params, seen);
  ASSERT_TRUE(test::wait_until([&] { return seen.frame_count() >= 1; }, 5s));

  engine.kill();
  ASSERT_TRUE(test::wait_until([&] { return seen.lost.load() == 1; }, 3s));
  ASSERT_TRUE(test::wait_until([&] { return seen.connect_failed.load() >= 2; }, 4s));
  const auto frames_while_gone = seen.frame_count();

  StandinEngine again(GetParam(), engine.ctl);  // the same port and secret
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(
      test::wait_until([&] { return seen.connected.load() == 2 && seen.frame_count() > frames_while_gone; }, 6s));
  EXPECT_TRUE(reader.stop(3s));
}

TEST_P(StreamEngine, AHungHandshakeEndsAtItsLimitOrAtOnceWhenStopped) {
  engine.fault("hang_request=/traffic");
  const auto url = controller_stream_url(engine.endpoint(), "/traffic");
  auto t0 = std::chrono::steady_clock::now();
  const auto timed_out = WebSocketConnection::open(url, 300ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "connect and handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  Seen seen;
  Reader reader(url, kTrafficStream.params, seen);
  std::this_thread::sleep_for(300ms);  // the reader now waits on the handshake
  EXPECT_TRUE(reader.stop(1s));
  EXPECT_EQ(seen.connected.load(), 0);
  EXPECT_EQ(seen.connect_failed.load(), 0);  // a stopped reader reports nothing
}

INSTANTIATE_TEST_SUITE_P(Roles, StreamEngine, ::testing::Values(Role::mihomo, Role::singbox),
                         [](const auto& info) { return std::string(test::role_name(info.param)); });

}  // namespace
}  // namespace velmoran::app::bridge
