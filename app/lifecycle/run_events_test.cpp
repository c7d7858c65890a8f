// test-label: exit
#include "app/lifecycle/run_events.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmoran::app::lifecycle {
namespace {

// Records what on_run_event asks for. Its start_exit_preparation leaves the phase alone, so each
// case sees the phase it set.
class FakeApp final : public RunEventMediator {
 public:
  std::optional<state::ExitPhase> exit_phase() override { return phase; }
  // Returns the old value and clears it in one step, which makes the permission one-shot.
  bool take_stay_alive_once() override { return std::exchange(stay_alive_once, false); }
  void start_exit_preparation(std::optional<std::int32_t> code) override { starts.push_back(code); }
  void present_main_window() override { ++presented; }
  void release_instance_lock() override { ++releases; }

  std::optional<state::ExitPhase> phase = state::ExitPhase::Running;
  bool stay_alive_once = false;
  std::vector<std::optional<std::int32_t>> starts;
  int presented = 0, releases = 0;
};

// Sends one event through on_run_event and tells whether the handler refused the exit. The flag is
// shared through a pointer because the handler receives the event as const.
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
  // The last three columns are the results: exit refused, preparation started, permission left
  // afterwards. In row three, Running without a code but with the permission, the exit is refused,
  // nothing starts and the permission is spent.
  struct Case {
    state::ExitPhase phase;
    std::optional<std::int32_t> code;
    bool stay_alive_once;
    bool prevented, started, flag_after;
  } cases[] = {
      {state::ExitPhase::Running, 3, false, true, true, false},
      {state::ExitPhase::Running, std::nullopt, false, true, true, false},
      {state::ExitPhase::Running, std::nullopt, true, true, false, false},
      {state::ExitPhase::Preparing, 3, false, true, true, false},
      {state::ExitPhase::Preparing, std::nullopt, true, true, false, false},
      {state::ExitPhase::Approved, 3, false, false, false, false},
      {state::ExitPhase::Approved, std::nullopt, false, false, false, false},
      {state::ExitPhase::Approved, std::nullopt, true, true, false, false},
      {state::ExitPhase::Approved, 3, true, false, false, true},  // a request with a code leaves the permission alone
  };
  // A fresh fake for each row, so starts and the permission do not carry over.
  for (const auto& c : cases) {
    FakeApp app;
    app.phase = c.phase;
    app.stay_alive_once = c.stay_alive_once;
    EXPECT_EQ(deliver(app, platform::RunEvent::Kind::ExitRequested, c.code), c.prevented) << static_cast<int>(c.phase);
    EXPECT_EQ(app.starts.size(), c.started ? 1u : 0u) << static_cast<int>(c.phase);
    if (c.started) {
      // The code must arrive unchanged, including none for a request without one.
      EXPECT_EQ(app.starts[0], c.code);
    }
    EXPECT_EQ(app.stay_alive_once, c.flag_after) << static_cast<int>(c.phase);
  }
}

TEST(RunEvents, BeforeTheStateExitsProceedAndNothingIsReleased) {
  FakeApp app;
  app.phase = std::nullopt;
  app.stay_alive_once = true;
  EXPECT_FALSE(deliver(app, platform::RunEvent::Kind::ExitRequested));
  EXPECT_TRUE(app.starts.empty());
  // With no phase the handler returns before it asks for the permission, so that stays for a later
  // request.
  EXPECT_TRUE(app.stay_alive_once);
  // Reopen and Exit do not look at the phase, so both reach the mediator even without one.
  deliver(app, platform::RunEvent::Kind::Reopen);
  deliver(app, platform::RunEvent::Kind::Exit);
  EXPECT_EQ(app.presented, 1);
  EXPECT_EQ(app.releases, 1);  // the mediator finds no state and closes nothing
}

}  // namespace
}  // namespace velmoran::app::lifecycle
