#include "app/lifecycle/exit_flow.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/lifecycle/run_events.h"
#include "app/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "core/notices/publish.h"

namespace velmoran::app::lifecycle {

bool start_exit_preparation(platform::Shell& app, std::optional<std::int32_t> code) {
  AppState* state = app_state_lookup(app);
  if (!state) return false;
  std::uint8_t expected = 0;
  if (!state->exit_phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  try {
    const bool started = platform::background_threads().spawn([&app, state, code](std::stop_token) {
      // The full exit (stop the engine, restore the proxy settings) belongs to the exit flow; what the
      // shell owns of it is giving up the pid file and approving the exit.
      std::error_code ec;
      std::filesystem::remove(state->data_dir / "app.pid", ec);
      state->exit_phase.store(2, std::memory_order_release);
      ExitOutcome outcome{true, {}};
      auto r = app.dispatch_main([&app, outcome, code] { deliver_exit_result(app, outcome, code); });
      if (!r) platform::log::error("交付退出准备结果失败：{}", r.error());
    });
    if (!started) return false;  // the event loop has ended already
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever stop the engine or restore the proxy: the exit is blocked.
    state->exit_phase.store(0, std::memory_order_release);
    ExitOutcome outcome{false, localized(fmt::format("无法开始退出准备：{}", e.what()),
                                         fmt::format("Could not start the exit preparation: {}", e.what()))};
    deliver_exit_result(app, outcome, code);
    return false;
  }
  return true;
}

void deliver_exit_result(platform::Shell& app, ExitOutcome outcome, std::optional<std::int32_t> code) {
  AppState* state = app_state_lookup(app);
  if (outcome.approved) {
    // A pending terminate request of the system gets its answer; otherwise the process ends itself.
    if (!reply_to_terminate(true)) app.exit_now(code.value_or(0));
    return;
  }
  present_main_window(app, std::nullopt);
  reply_to_terminate(false);
  auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "app.exitBlocked", "app-exit");
  n.details = outcome.message;
  n.actions = {core::notices::NoticeAction::Diagnostics};
  core::notices::publish_notice(app.state<core::notices::Notifications>(), std::move(n));
  if (state) state->exit_phase.store(0, std::memory_order_release);
}

}  // namespace velmoran::app::lifecycle
