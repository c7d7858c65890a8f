/*
 * Reacts to network changes: it checks whether traffic through the engine still works, records a
 * fault, and then either puts the system proxy back or restarts the engine. Each cycle lets the
 * network settle and makes a few attempts, and one attempt passes through a row of gates, from the
 * baseline sample and a direct probe to the capture, the takeover verdict and the locks. The
 * baseline and the service are sampled again before anything is changed, since every step takes
 * time. The last failed recovery and the restart count live in the guard object and limit what
 * later cycles may do.
 */
#include "app/network/guard/guard.h"

#include "app/language/message_language.h"
#include "app/network/guard/capture.h"
#include "app/network/guard/fault_evidence.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/takeover_check.h"
#include "app/network/guard/texts.h"
#include "app/network/sysproxy/networksetup.h"
#include "core/notices/publish.h"

namespace velmoran::app::guard {

namespace {

using namespace std::chrono_literals;
using Duration = platform::Clock::Duration;

constexpr Duration kSettle = 2s;
constexpr int kAttempts = 3;
constexpr Duration kRetryPause = 2s;
constexpr Duration kDirectWindow = 8s;
constexpr Duration kDirectPause = 200ms;
constexpr Duration kCaptureDeadline = 30s;
constexpr Duration kRestartPause = 2s;
constexpr std::uint32_t kRestartBudget = 2;
constexpr std::int64_t kRestartSpacingSecs = 89;  // more than 89 whole seconds since the last one

}  // namespace

void NetworkGuard::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A false return means nothing was received, so the loop goes back to test the stop request.
    if (!channel_->receive(stop)) continue;  // sleeps until a change or the stop
    run_cycle(stop);
  }
}

void NetworkGuard::run_cycle(std::stop_token stop) {
  platform::Clock& clock = ctx_.clock;
  clock.sleep_for(kSettle, stop);
  // Empties the channel so that a burst of changes during the pause is handled as one cycle. The
  // mark is read afterwards, so only later changes count as new.
  while (channel_->receive(std::chrono::milliseconds(0))) {
  }
  const std::uint64_t mark = channel_->change_count();
  // Only an attempt that answers Retry leads to another one, after a pause. A change since the
  // mark ends the cycle, because its baseline is out of date and run has to begin again from the
  // channel.
  for (int n = 0; n < kAttempts && !stop.stop_requested(); ++n) {
    if (attempt(mark, stop) == End::Stop) return;
    if (changed_since(mark)) return;
    clock.sleep_for(kRetryPause, stop);
  }
}

// Takes the same steps in the same order as sample_network_context, with a fixed limit of one
// second.
std::optional<Generation> NetworkGuard::baseline_sample() {
  auto context = sample_scutil_nwi(ctx_, ctx_.clock.monotonic() + std::chrono::seconds(1));
  return build_generation(ctx_, sysproxy::takeover_revision(), std::move(context));
}

// Stop ends the cycle, because there is nothing to do, the state moved or a repair was tried.
// Retry is for conditions that may pass soon: no direct answer yet, a capture already running, or
// a lock held elsewhere.
NetworkGuard::End NetworkGuard::attempt(std::uint64_t mark, std::stop_token stop) {
  platform::Clock& clock = ctx_.clock;
  // The baseline: only system-proxy mode with a known network is the guard's business.
  auto baseline = baseline_sample();
  if (!baseline || baseline->tun_enabled || !baseline->sysproxy_enabled || !baseline->network_context) return End::Stop;
  auto service = primary_network_service();
  if (!service) return End::Stop;
  // A failed recovery is not repeated until something changes.
  if (last_failed_recovery_ && generation_equals(last_failed_recovery_->first, *baseline) &&
      last_failed_recovery_->second == *service)
    return End::Stop;

  // The network must answer without the engine first.
  const ProbeTargets targets = probe_targets();
  // One end time for all rounds, passed to every probe, so a slow probe uses up the window instead
  // of extending it.
  const Duration window_end = clock.monotonic() + kDirectWindow;
  for (;;) {
    if (stop.stop_requested() || changed_since(mark)) return End::Stop;
    // Sampled in every round, because a probe or a pause may have outlasted the state it was meant
    // for. The service is compared as well, since a generation does not contain it.
    auto fresh = baseline_sample();
    if (!fresh || fresh->tun_enabled || !fresh->sysproxy_enabled || !fresh->network_context ||
        !generation_equals(*fresh, *baseline))
      return End::Stop;
    auto now_service = primary_network_service();
    if (!now_service || *now_service != *service) return End::Stop;
    // An answer from either mainland target is enough; the second is asked only when the first
    // fails.
    if (probe_via_mixed_port(clock, false, 0, targets.mainland.primary, window_end).ok()) break;
    if (probe_via_mixed_port(clock, false, 0, targets.mainland.review, window_end).ok()) break;
    // Tested after the probes, so at least one full round is made.
    if (clock.monotonic() >= window_end) return End::Retry;
    clock.sleep_for(kDirectPause, stop);
  }

  // The capture (one in the process at a time).
  std::optional<FaultEvidence> candidate;
  {
    // Kept to the end of this block, so reading the file, deciding and writing it back are not
    // mixed with another capture in this process. It is given up before the repair starts.
    CaptureTicket ticket = CaptureTicket::try_take();
    if (!ticket) return End::Retry;
    // The direct probes may have used up most of their window, so the state is confirmed before
    // any evidence is collected for it.
    if (!probe_sample_with_deadline(ctx_, *baseline)) return End::Retry;
    const Duration deadline = clock.monotonic() + kCaptureDeadline;
    const std::uint64_t started_at_ms = wall_ms(clock);
    const ProbeEvidence proxied = probe_proxy_https(clock, true, baseline->mixed_port, targets.global, deadline);
    // Read right after the proxy probe, because this is the moment at which a success was seen;
    // the remaining probes may take much longer.
    const std::uint64_t probe_ms = wall_ms(clock);
    auto file = load_fault_evidence_file(ctx_.data_dir / kFaultFileName);
    candidate = run_fault_probes(ctx_, *baseline, proxied, started_at_ms, deadline, stop);
    if (stop.stop_requested()) return End::Stop;
    std::optional<FaultEvidence> latest = file ? std::optional(file->latest) : std::nullopt;
    std::optional<FaultEvidence> previous = file ? file->previous : std::nullopt;
    bool changed = false;
    // An open record of another generation can no longer be resolved by a probe made now, so it is
    // closed as superseded. If the probe failed, the decision below then asks for a new record,
    // and this one becomes the previous.
    if (latest && !generation_equals(latest->generation, *baseline) && !latest->resolved_at_ms && !latest->superseded) {
      latest->superseded = true;
      changed = true;
    }
    switch (generation_changed(latest, *baseline, proxied)) {
      // The decision table gives Resolve only when there is a latest record, so it can be
      // dereferenced here.
      case FaultDecision::Resolve:
        latest->resolved_at_ms = probe_ms;
        latest->recovery = RecoveryProbe{probe_ms, proxied};
        changed = true;
        break;
      case FaultDecision::NewRecord: {
        FaultEvidence fresh = *candidate;
        // A new record with a successful probe is a fault that passed between the first and the
        // second try, so it is stored as resolved from the start.
        if (proxied.succeeded()) fresh.resolved_at_ms = probe_ms;
        // The old latest has to move before it is replaced. The record that was previous until now
        // is dropped, so the file holds two at most.
        previous = std::move(latest);
        latest = std::move(fresh);
        changed = true;
        break;
      }
      case FaultDecision::Nothing: break;
    }
    // The baseline goes along so that the writer can compare it with the state at the time of
    // writing. The outcome is not looked at, and the repair goes on either way.
    if (changed && latest) persist_fault_evidence(ctx_, *baseline, *latest, previous);
  }

  // The takeover of the primary service.
  auto verdict = check_takeover_snapshot(ctx_.sysproxy, *service, candidate->mixed_port);
  if (!verdict) return End::Stop;
  // The engine.
  const bool healthy = candidate->mixed_port_ok && candidate->controller.ok();
  bool recovery_track = false;
  if (healthy) {
    // With a healthy engine only a partial takeover needs work. With an unhealthy one, a proxy
    // that is not ours is left alone; otherwise a pause gives the engine time to come back by
    // itself.
    if (*verdict != TakeoverVerdict::Partial) return End::Stop;
    recovery_track = true;
  } else {
    if (*verdict == TakeoverVerdict::NotOurs) return End::Stop;
    clock.sleep_for(kRestartPause, stop);
  }

  // Both locks, without waiting for either.
  const auto restart_slot = ctx_.engine_restart.try_acquire();
  if (!restart_slot) return End::Retry;
  // Both guards are locals of the function, so they stay held through the repair or the restart
  // and are released on every return, the change lock first.
  const auto change_lock = ctx_.changes.try_lock();
  if (!change_lock.owns_lock()) return End::Retry;

  // Nothing moved meanwhile.
  if (changed_since(mark) || !probe_sample_with_deadline(ctx_, *baseline)) return End::Stop;
  if (auto again = primary_network_service(); !again || *again != *service) return End::Stop;
  if (auto again = check_takeover_snapshot(ctx_.sysproxy, *service, candidate->mixed_port);
      !again || *again == TakeoverVerdict::NotOurs)
    return End::Stop;

  // The two tracks ask the controller opposite questions: putting the proxy back needs an engine
  // that answers, while a restart is dropped when it does.
  if (recovery_track) {
    // The recovery track: the controller must answer and the service is sampled again before the
    // proxy is put back.
    if (!probe_controller_version(ctx_, candidate->mixed_port)) return End::Stop;
    if (changed_since(mark) || !resample_primary_service(ctx_, *baseline, *service)) return End::Stop;
    auto repaired = recover_system_proxy_after_fault(ctx_.sysproxy, *service, candidate->mixed_port);
    if (!repaired) {
      // Remembers the state together with the service, so the check near the top of attempt ends
      // later cycles until one of the two differs.
      last_failed_recovery_ = std::pair{*baseline, *service};
      ctx_.notices.publish_result("network-proxy-recovery", "tray.proxy", localized(repaired.error()));
      return End::Stop;
    }
    if (*repaired == RecoveryOutcome::NotOurs) {
      // Someone else's settings now: nothing was changed, and this state is not tried again.
      last_failed_recovery_ = std::pair{*baseline, *service};
      return End::Stop;
    }
    // After a successful repair the status and the menu are brought up to date, and a signal to
    // the channel starts another cycle that checks the result.
    sysproxy::emit_sysproxy_status(ctx_.events, ctx_.sysproxy.status());
    ctx_.events.refresh_status_menu();
    (void)channel_->signal();
    return End::Stop;
  }

  // The engine restart.
  if (probe_controller_version(ctx_, candidate->mixed_port)) return End::Stop;
  if (changed_since(mark) || !resample_primary_service(ctx_, *baseline, *service)) return End::Stop;
  const Duration now = clock.monotonic();
  // Whole seconds are compared: after 89.9 s the cast gives 89 and the restart is refused, after
  // 90 s it is allowed. The count is not lowered anywhere here, so a guard object makes two
  // restarts at most.
  if (restarts_ >= kRestartBudget ||
      (last_restart_ &&
       std::chrono::duration_cast<std::chrono::seconds>(now - *last_restart_).count() <= kRestartSpacingSecs))
    return End::Stop;
  {
    // Published under the same key as the result below, "network-core-restart".
    auto notice =
        core::notices::new_notice(core::notices::NoticeKind::Progress, "core.restarting", "network-core-restart");
    ctx_.notices.publish(std::move(notice));
  }
  Result<> result;
  // A new engine is started only after the old one is known to have stopped; otherwise two could
  // run side by side, so the failure is reported instead.
  if (!ctx_.host.stop_engine())
    result = fail(texts::previous_core_alive());
  else
    result = ctx_.host.start_engine_and_wait();
  ctx_.notices.publish_result("network-core-restart", result ? "core.restarted" : "core.restartFailed",
                              result ? std::nullopt : std::optional(localized(result.error())));
  (void)channel_->signal();
  // A failed restart counts as well, so a broken engine cannot use more than the budget. The time
  // stored was read before the stop, so the spacing runs from the start of the restart.
  ++restarts_;
  last_restart_ = now;
  return End::Stop;
}

}  // namespace velmoran::app::guard

#include "app/network/guard/watch.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::guard {

// The callback puts a guard on a background thread with that group's own stop token, not the one
// given here. The channel is shared by copy, but the context is captured by reference and has to
// outlive the thread.
void run_network_watch(const GuardContext& ctx, const std::shared_ptr<network::NetworkChangeChannel>& channel,
                       ChangeSource& source, std::stop_token stop) {
  start_network_watch(
      channel, source,
      [&ctx, channel] {
        platform::background_threads().spawn([&ctx, channel](std::stop_token guard_stop) {
          NetworkGuard guard(ctx, channel);
          guard.run(guard_stop);
        });
      },
      stop);
}

}  // namespace velmoran::app::guard
