#include "app/lifecycle/exit_flow.h"

#include <system_error>

#include <fmt/format.h>

#include "app/settings/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::lifecycle {

bool ExitFlow::start_exit_preparation(std::optional<std::int32_t> code) {
  std::uint8_t expected = 0;
  if (!exit_phase_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  try {
    const bool started = platform::background_threads().spawn([this, code](std::stop_token) {
      // The full exit (the light quit, restoring the proxy settings) belongs to the exit flow; what is
      // here stops the engine, gives up the pid file and approves the exit.
      if (!app_.stop_engine()) {
        ExitOutcome blocked{false, localized("内核未能停止，已取消退出，请重试",
                                             "Core could not be stopped; exit canceled, please retry")};
        auto r = main_.dispatch_main([this, blocked, code] { deliver_exit_result(blocked, code); });
        if (!r) platform::log::error("交付退出准备结果失败：{}", r.error());
        return;
      }
      std::error_code ec;
      std::filesystem::remove(data_dir_ / "app.pid", ec);
      exit_phase_.store(2, std::memory_order_release);
      ExitOutcome outcome{true, {}};
      auto r = main_.dispatch_main([this, outcome, code] { deliver_exit_result(outcome, code); });
      if (!r) platform::log::error("交付退出准备结果失败：{}", r.error());
    });
    if (!started) return false;  // the event loop has ended already
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever stop the engine or restore the proxy: the exit is blocked.
    exit_phase_.store(0, std::memory_order_release);
    ExitOutcome outcome{false, localized(fmt::format("无法开始退出准备：{}", e.what()),
                                         fmt::format("Could not start the exit preparation: {}", e.what()))};
    deliver_exit_result(outcome, code);
    return false;
  }
  return true;
}

void ExitFlow::deliver_exit_result(ExitOutcome outcome, std::optional<std::int32_t> code) {
  if (outcome.approved) {
    // A pending terminate request of the system gets its answer; otherwise the process ends itself.
    if (!app_.reply_to_terminate(true)) app_.exit_now(code.value_or(0));
    return;
  }
  app_.present_main_window();
  app_.reply_to_terminate(false);
  auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "app.exitBlocked", "app-exit");
  n.details = outcome.message;
  n.actions = {core::notices::NoticeAction::Diagnostics};
  notices_.publish(std::move(n));
  exit_phase_.store(0, std::memory_order_release);
}

}  // namespace velmoran::app::lifecycle
