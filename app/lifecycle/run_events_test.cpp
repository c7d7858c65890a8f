// test-label: exit
#include "app/lifecycle/run_events.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmoran::app::lifecycle {
namespace {

class FakeApp final : public RunEventMediator {
 public:
  std::optional<std::uint8_t> exit_phase() override { return phase; }
  bool take_stay_alive_once() override { return std::exchange(stay_alive_once, false); }
  void start_exit_preparation(std::optional<std::int32_t> code) override { starts.push_back(code); }
  void present_main_window() override { ++presented; }
  void release_instance_lock() override { ++releases; }

  std::optional<std::uint8_t> phase = 0;
  bool stay_alive_once = false;
  std::vector<std::optional<std::int32_t>> starts;
  int presented = 0, releases = 0;
};

bool deliver(FakeApp& app, platform::RunEvent::Kind kind, std::optional<std::int32_t> code = std::nullopt) {
  platform::RunEvent event;
  event.kind = kind;
  event.exit_code = code;
  event.prevented = std::make_shared<bool>(false);
  on_run_event(app, event);
  return *event.prevented;
}

// Each exit request against the exit phase and the lightweight mode's one-shot permission.
TEST(RunEvents, ExitRequestsFollowTheExitPhase) {
  struct Case {
    std::uint8_t phase;
    std::optional<std::int32_t> code;
    bool stay_alive_once;
    bool prevented, started, flag_after;
  } cases[] = {
      {0, 3, false, true, true, false},
      {0, std::nullopt, false, true, true, false},
      {0, std::nullopt, true, true, false, false},
      {1, 3, false, true, true, false},
      {1, std::nullopt, true, true, false, false},
      {2, 3, false, false, false, false},
      {2, std::nullopt, false, false, false, false},
      {2, std::nullopt, true, true, false, false},
      {2, 3, true, false, false, true},  // a request with a code leaves the permission alone
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.phase = c.phase;
    app.stay_alive_once = c.stay_alive_once;
    EXPECT_EQ(deliver(app, platform::RunEvent::Kind::ExitRequested, c.code), c.prevented) << int(c.phase);
    EXPECT_EQ(app.starts.size(), c.started ? 1u : 0u) << int(c.phase);
    if (c.started) {
      EXPECT_EQ(app.starts[0], c.code);
    }
    EXPECT_EQ(app.stay_alive_once, c.flag_after) << int(c.phase);
  }
}

TEST(RunEvents, BeforeTheStateExitsProceedAndNothingIsReleased) {
  FakeApp app;
  app.phase = std::nullopt;
  app.stay_alive_once = true;
  EXPECT_FALSE(deliver(app, platform::RunEvent::Kind::ExitRequested));
  EXPECT_TRUE(app.starts.empty());
  EXPECT_TRUE(app.stay_alive_once);
  deliver(app, platform::RunEvent::Kind::Reopen);
  deliver(app, platform::RunEvent::Kind::Exit);
  EXPECT_EQ(app.presented, 1);
  EXPECT_EQ(app.releases, 1);  // the mediator finds no state and closes nothing
}

}  // namespace
}  // namespace velmoran::app::lifecycle
