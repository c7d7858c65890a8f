// The status fan-out: what every engine status change sets in motion.
#include <chrono>

#include "app/engine/admin.h"
#include "app/engine/link/fanout.h"
#include "app/engine/link/texts.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "core/notices/publish.h"

namespace velmoran::app::link {

namespace notices = core::notices;
using State = engine::CoreStatus::State;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCoreFailure = "core-failure";
constexpr std::string_view kSysproxyRecovery = "sysproxy-core-recovery";
// 100 polls of 200 ms give the restarted engine about 20 s to reach Running before the system
// proxy is given up.
constexpr int kSafeModePolls = 100;
constexpr auto kSafeModePoll = 200ms;

// Whether a warning or error of the engine's failure is still open.
bool open_core_failure(notices::Notifications* center) {
  // Without a notice center nothing counts as open. The lock covers only the scan and is released
  // before the caller publishes.
  if (center == nullptr) return false;
  std::lock_guard lock(center->mu);
  for (const auto& n : center->notices) {
    if (n.operation_id == kCoreFailure &&
        (n.kind == notices::NoticeKind::Warning || n.kind == notices::NoticeKind::Error) && !n.resolved_at)
      return true;
  }
  return false;
}

// The safe-mode recovery's edit: every override disabled, and the store saved.
[[nodiscard]] Result<> disable_overrides(state::StoreService& store) {
  // Disables all overrides, since the crash message is not traced to one of them. Which ones were
  // enabled before is not kept.
  return store.commit([](core::StoreSchema& doc) -> Result<> {
    for (auto& o : doc.overrides) o.enabled = false;
    return {};
  });
}

}  // namespace

StatusFanout::StatusFanout(const LinkContext& ctx, LinkThreads& threads, LinkStreams& streams)
    : ctx_(ctx), engine_(ctx.app), threads_(threads), streams_(streams) {}

void StatusFanout::emit_core_status(const engine::CoreStatus& status) {
  ctx_.events.emit(ipc::events::kCoreStatus, status.to_json());
}

void StatusFanout::core_status_handler(const engine::CoreStatus& status) {
  LinkMediator& app = ctx_.app;
  if (status.state == State::Crashed) {
    // A newer status has replaced this crash, or a running configuration change reports the
    // status itself when it ends.
    if (!(engine_.status() == status)) return;
    if (ctx_.changes.changing()) return;
  }
  // Reached by every status except a replaced crash or one during a change, so those two also
  // leave the streams and notices untouched.
  emit_core_status(status);
  streams_.follow_engine();

  if (status.state == State::Running) {
    // An ordinary start has no open failure and posts no success notice; only a start after an
    // unresolved crash does.
    if (open_core_failure(ctx_.notices))
      notices::publish_notice(
          ctx_.notices, notices::new_notice(notices::NoticeKind::Success, "core.recovered", std::string(kCoreFailure)));
    app.spawn_proxy_groups_refresh(false);
  }
  if (status.state != State::Crashed) return;

  notices::publish_result_notice(ctx_.notices, std::string(kCoreFailure), "core.crashed", status.message);

  // Read before the restore, which may change the answer. The safe-mode recovery needs the earlier
  // value to know whether to turn the proxy on again.
  const bool proxy_was_on = app.system_proxy_enabled();
  if (proxy_was_on) {
    if (auto restored = app.restore_system_proxy()) {
      notices::resolve_notices_by_source(ctx_.notices, kSysproxyRecovery);
    } else {
      platform::log::error("core crash system proxy recovery failed: {}", localized(restored.error()));
      auto n =
          notices::new_notice(notices::NoticeKind::Error, "sysproxy.restoreFailed", std::string(kSysproxyRecovery));
      n.details = localized(restored.error());
      n.actions = {notices::NoticeAction::RetrySystemProxy, notices::NoticeAction::Diagnostics};
      notices::publish_notice(ctx_.notices, std::move(n));
    }
    ctx_.events.refresh_status_menu();
  }

  // Only a crash whose message contains this text goes on to safe mode; for example, "exit status
  // 1" ends here with the crash notice and the proxy restore done.
  if (status.message.find("Parse config error") == std::string::npos) return;
  // Claims the flag before the hold and the thread. While an earlier recovery's flag stands this
  // returns false, so repeated parse errors cannot start a loop of restarts.
  if (!ctx_.phase.begin_safe_mode()) return;
  engine::hold_for_config_error(*app.core_manager());
  // The status is captured by value because the thread may outlive the handler's argument. If no
  // thread starts, the flag is dropped again, or later parse errors would be ignored.
  if (!threads_.spawn(
          [this, status, proxy_was_on](std::stop_token stop) { run_safe_mode_recovery(status, proxy_was_on, stop); })) {
    platform::log::error("safe-mode recovery not started");
    ctx_.phase.set_safe_mode(false);
  }
}

void StatusFanout::run_safe_mode_recovery(engine::CoreStatus crash, bool proxy_was_on, std::stop_token stop) {
  LinkMediator& app = ctx_.app;
  // A background operation: no prompt for administrator authorization.
  const engine::AdminPromptOff no_prompts;

  std::uint16_t port = 0;
  bool tun = false;
  // Every failure of the recovery reaches the notice, named by its step.
  std::vector<core::Message> failures;
  {
    // Covers the status check, the edit and the start, so no other configuration change slips
    // between them. It is released before the polling, which could otherwise block changes for
    // some 20 s.
    const auto operation = ctx_.changes.lock();
    if (!(engine_.status() == crash)) {
      // The user moved on meanwhile: the recovery is abandoned and its flag with it.
      ctx_.phase.set_safe_mode(false);
      return;
    }
    // A failed save does not end the recovery: the start is still tried, with the overrides as
    // they were, and both outcomes can reach the notice.
    if (auto saved = disable_overrides(ctx_.store); !saved)
      failures.push_back(texts::recovery_store_save_failed(std::move(saved.error())));
    // Taken after the edit, while the lock is held; port and tun are copied out for use once it is
    // released.
    const auto doc = ctx_.store.snapshot();
    port = doc->schema.engine.mixed_port;
    tun = doc->schema.engine.tun_enable;
    if (auto started = app.start_core_unless_preparing_to_exit(); !started)
      failures.push_back(texts::recovery_core_start_failed(std::move(started.error())));
  }
  if (proxy_was_on) {
    bool enabled = false;
    // Ends at the first Running status, on a stop request or after the last poll. Another crash
    // meanwhile does not end it early.
    for (int poll = 0; poll < kSafeModePolls && !stop.stop_requested(); ++poll) {
      if (engine_.status().state == State::Running) {
        if (auto on = app.enable_system_proxy(port, tun); !on)
          failures.push_back(texts::recovery_system_proxy_failed(std::move(on.error())));
        else
          enabled = true;
        break;
      }
      ctx_.clock.sleep_for(kSafeModePoll, stop);
    }
    // Added only when no step has failed yet: a failed start or a refused proxy already explains
    // why the proxy is off.
    if (!enabled && failures.empty()) failures.push_back(texts::recovery_core_never_ran());
  }
  auto n = notices::new_notice(notices::NoticeKind::Warning, "core.safeMode", "core-safe-mode");
  n.duration = 0;
  n.actions = {notices::NoticeAction::Profiles};
  // Puts a line break before each failure but the first, so two give "first\nsecond" and none
  // leaves the details empty. The notice is published either way, and the safe-mode flag stays
  // set.
  for (std::size_t i = 0; i < failures.size(); ++i) n.details += (i ? "\n" : "") + localized(failures[i]);
  notices::publish_notice(ctx_.notices, std::move(n));
  ctx_.events.refresh_status_menu();
}

}  // namespace velmoran::app::link
