/*
 * Handles a retry in three stages: the request is checked against the notice and the application's
 * state, the restore that fits is run, and the outcome goes back to the notices. The notice's
 * source picks the restore and is also the key under which success resolves notices and failure
 * publishes a new one. A refusal returns before anything is touched. Once the restore stage is
 * reached, status and menu are refreshed whether it succeeded or not.
 */
#include "app/network/sysproxy/recovery.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "app/state/texts.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/language/message_language.h"
#include "core/notices/publish.h"

namespace velmoran::app::sysproxy {

namespace {

using core::notices::Notice;
using core::notices::NoticeAction;

enum class RecoveryCase { SystemProxy, Tun };

// Sources match exactly: "sysproxy-core-recovery-x" gives nullopt, which the retry refuses as
// unsupported.
std::optional<RecoveryCase> classify_recovery_source(std::string_view source) {
  if (source == "sysproxy-core-recovery") return RecoveryCase::SystemProxy;
  if (source == "tun-switch" || source == "tun-health" || source == "tray-tun") return RecoveryCase::Tun;
  return std::nullopt;
}

core::Message unsupported_text() { return texts::retry_not_supported(); }

}  // namespace

void publish_tun_notice(const notifications::Publisher& notices, const std::string& source, const std::string& code,
                        std::optional<std::string> details) {
  using core::notices::NoticeKind;
  auto n = core::notices::new_notice(details ? NoticeKind::Error : NoticeKind::Success, code, source);
  if (details) {
    n.details = std::move(*details);
    n.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  }
  notices.publish(std::move(n));
}

[[nodiscard]] Result<> retry_system_proxy_recovery(RecoveryContext& ctx, const std::string& notice_id) {
  SysproxyController& sysproxy = ctx.sysproxy;
  // Held to the end, because restore_system_proxy expects its caller to hold this lock.
  std::lock_guard takeover(sysproxy.takeover_lock);
  if (ctx.phase.preparing_to_exit()) return fail(state::texts::preparing_to_exit());

  std::string source;
  {
    const core::Message gone = texts::retry_notice_gone();
    // Covers only the lookup. The source is copied out because the iterator must not be used once
    // the lock is released.
    std::lock_guard lock(ctx.notices.mu);
    auto it = std::find_if(ctx.notices.notices.begin(), ctx.notices.notices.end(),
                           [&](const Notice& n) { return n.id == notice_id; });
    if (it == ctx.notices.notices.end() || !core::notices::is_open_problem(*it)) return fail(gone);
    if (std::find(it->actions.begin(), it->actions.end(), NoticeAction::RetrySystemProxy) == it->actions.end())
      return fail(unsupported_text());
    source = it->source;
  }
  const auto recovery = classify_recovery_source(source);
  if (!recovery) return fail(unsupported_text());

  if (ctx.app.tun_enabled()) return fail(texts::retry_tun_active());
  const auto engine_state = ctx.app.engine_state();
  if (engine_state == engine::CoreStatus::State::Starting) return fail(texts::retry_core_starting());
  const bool engine_up = engine_state == engine::CoreStatus::State::Running;
  if (engine_up && *recovery == RecoveryCase::SystemProxy) {
    // The engine the system proxy points at runs again: the problem is gone.
    core::notices::resolve_notices_by_source(&ctx.notices, source);
    return {};
  }

  // Starts as success, so a running engine with no TUN journal falls through to resolving the
  // notices.
  Result<> restored;
  if (!engine_up) {
    restored = restore_system_proxy(sysproxy);
    // The TUN journal is put back only after the system-proxy restore succeeded; a failure there
    // is reported and leaves this step undone.
    if (restored && *recovery == RecoveryCase::Tun) restored = restore_tun_proxy_journal_pre_takeover(sysproxy);
  } else if (tun_proxy_journal_exists(sysproxy)) {
    if (sysproxy.enabled_port())
      restored = fail(texts::retry_proxy_in_use());
    else
      restored = restore_tun_proxy_journal_if_proxy_off(sysproxy);
  }
  emit_sysproxy_status(ctx.events, sysproxy.status());
  ctx.app.refresh_status_menu();
  if (!restored) {
    // Published under the same source and with the retry action, so the new notice can be retried
    // in turn.
    publish_tun_notice(notifications::Publisher(&ctx.notices), source, "sysproxy.restoreFailed",
                       localized(restored.error()));
    return restored;
  }
  core::notices::resolve_notices_by_source(&ctx.notices, source);
  return {};
}

}  // namespace velmoran::app::sysproxy
