// test-label: guard
// The network watch: its change source feeding the channel and the counter, the set-up failures,
// and the default route's interface through the route stand-in.
#include "app/network/guard/watch.h"

#include <future>
#include <thread>

#include "app/network/guard/test_support.h"
#include "app/platform/log/log.h"

namespace velmoran::app::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::GuardTest;

struct LogCapture {
  LogCapture() {
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::set_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(NetworkWatch, EachSetupFailureLogsItsLineOnceAndStartsNoGuard) {
  const std::pair<WatchSetupFailure, const char*> cases[] = {
      {WatchSetupFailure::Build, "network watch: SCDynamicStore build failed; network-change guard disabled"},
      {WatchSetupFailure::Keys, "network watch: set_notification_keys failed; network-change guard disabled"},
      {WatchSetupFailure::RunLoopSource, "network watch: create_run_loop_source failed; network-change guard disabled"},
  };
  for (const auto& [stage, line] : cases) {
    LogCapture log;
    InjectedChangeSource source(stage);
    auto channel = std::make_shared<network::NetworkChangeChannel>();
    bool guard_started = false;
    start_network_watch(channel, source, [&] { guard_started = true; }, {});
    EXPECT_FALSE(guard_started);
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_EQ(log.get()[0], std::string("[velmoran] ") + line);
  }
}

TEST(NetworkWatch, EveryNoticeCountsOnceAndABurstIsOneCycle) {
  InjectedChangeSource source;
  auto channel = std::make_shared<network::NetworkChangeChannel>();
  std::atomic<bool> guard_started{false};
  std::jthread watch(
      [&](std::stop_token stop) { start_network_watch(channel, source, [&] { guard_started = true; }, stop); });
  while (!source.notify()) std::this_thread::sleep_for(1ms);  // the source runs
  EXPECT_TRUE(guard_started);
  ASSERT_TRUE(channel->receive(1s));
  const auto before = channel->change_count();
  // A burst: two notices and a wake before the guard looks again.
  EXPECT_TRUE(source.notify());
  EXPECT_TRUE(source.notify());
  network::trigger_wake();  // no wake block registered here: the channel hears the notices only
  (void)channel->signal();  // the wake observer's send
  EXPECT_EQ(channel->change_count(), before + 3);
  EXPECT_TRUE(channel->receive(1s));
  EXPECT_FALSE(channel->receive(0ms)) << "the burst collapses into one event";
  watch.request_stop();
}

TEST(NetworkWatch, TheKernelSourceSleepsUntilItsStop) {
  auto source = make_netlink_change_source();
  if (!source->open()) GTEST_SKIP() << "no routing socket here";
  std::stop_source stop;
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread watch([&] {
    source->run([] {}, stop.get_token());
    ended.set_value();
  });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();  // no notice needed: the stop alone ends the wait
  watch.join();
  EXPECT_EQ(done.wait_for(0ms), std::future_status::ready);
}

TEST(NetworkWatch, RouteInterfaceLineParsing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"   route to: default\ndestination: default\n  interface: en0\n", "en0"},
      {"interface:en5\ninterface: en0\n", "en5"},  // the first line wins
      {"  Interface: en0\n", std::nullopt},        // the key is case-sensitive
      {"gateway: 192.0.2.1\n", std::nullopt},
      {"  interface :  utun3  \r\n", "utun3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_route_interface(text), want) << text;
}

class DefaultRoute : public GuardTest {};

TEST_F(DefaultRoute, AsksRouteForEachFamilyAndTrustsOnlyASuccessfulAnswer) {
  EXPECT_EQ(read_default_route(AddressFamily::V4), "en0");
  EXPECT_EQ(read_default_route(AddressFamily::V6), "en0");
  const std::string calls = testing::slurp(dir_ / "route.calls");
  EXPECT_NE(calls.find(R"(["-n","get","default"])"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(["-n","get","-inet6","default"])"), std::string::npos) << calls;
  // A failure status is none even when the output names an interface.
  control("route", {{"fail_status", 1}, {"fail_stdout", "  interface: en0\n"}});
  EXPECT_EQ(read_default_route(AddressFamily::V4), std::nullopt);
}

}  // namespace
}  // namespace velmoran::app::guard
