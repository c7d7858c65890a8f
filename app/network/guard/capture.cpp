/*
 * Samples the guard's state, probes HTTPS through the mixed port when the system proxy is on
 * without TUN, and turns the result into at most one write of the fault file. A stored open record
 * whose generation is gone is first marked superseded, then generation_changed decides whether to
 * resolve the record, add a new one or leave it. The move-only ticket travels with the work, so
 * the process-wide slot stays taken until the capture returns. Sampling and probing share one
 * 30-second deadline.
 */
#include "app/network/guard/capture.h"

#include "app/network/guard/fault_evidence.h"
#include "app/network/guard/probes.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::guard {

namespace {

// One capture at a time in the process; only tickets reach it.
state::OperationSlot& capture_slot() {
  static state::OperationSlot slot;
  return slot;
}

}  // namespace

CaptureTicket CaptureTicket::try_take() { return CaptureTicket(capture_slot().try_acquire()); }

bool CaptureTicket::busy() { return capture_slot().busy(); }

void capture_fault_evidence(const GuardContext& ctx, CaptureTicket ticket, std::stop_token stop) {
  (void)ticket;  // released on return
  platform::Clock& clock = ctx.clock;
  const auto deadline = clock.monotonic() + std::chrono::seconds(30);
  auto generation = sample_network_context(ctx, deadline);
  if (!generation) return;
  const bool sysproxy_mode = generation->sysproxy_enabled && !generation->tun_enabled;
  if (sysproxy_mode && !generation->network_context) return;
  auto file = load_fault_evidence_file(ctx.data_dir / kFaultFileName);
  const std::uint64_t started_at_ms = wall_ms(clock);
  ProbeEvidence proxied;
  std::uint64_t probe_ms = 0;
  if (stop.stop_requested()) return;
  if (sysproxy_mode) {
    proxied = probe_proxy_https(clock, true, generation->mixed_port, probe_targets().global, deadline);
    probe_ms = wall_ms(clock);
  }
  if (stop.stop_requested()) return;
  std::optional<FaultEvidence> latest = file ? std::optional(file->latest) : std::nullopt;
  std::optional<FaultEvidence> previous = file ? file->previous : std::nullopt;
  bool marked = false;
  if (!latest) {
    if (!sysproxy_mode) return;
  } else if (!(sysproxy_mode && generation_equals(*generation, latest->generation))) {
    // Only an open record is marked, since a resolved one already has its end. The mark makes the
    // exits without any other change write the file.
    if (!latest->resolved_at_ms && !latest->superseded) {
      latest->superseded = true;
      marked = true;
    }
    if (!sysproxy_mode) {
      if (marked) persist_fault_evidence(ctx, *generation, *latest, previous);
      return;
    }
  }
  switch (generation_changed(latest, *generation, proxied)) {
    case FaultDecision::Resolve:
      latest->resolved_at_ms = probe_ms;
      latest->recovery = RecoveryProbe{probe_ms, proxied};
      persist_fault_evidence(ctx, *generation, *latest, previous);
      return;
    case FaultDecision::NewRecord: {
      FaultEvidence fresh = run_fault_probes(ctx, *generation, proxied, started_at_ms, deadline, stop);
      if (stop.stop_requested()) return;
      // Reached when the primary probe failed, its review passed and no record matches: the new
      // record is stored already resolved.
      if (proxied.succeeded()) fresh.resolved_at_ms = probe_ms;
      persist_fault_evidence(ctx, *generation, fresh, latest);
      return;
    }
    case FaultDecision::Nothing:
      if (marked) persist_fault_evidence(ctx, *generation, *latest, previous);
      return;
  }
}

bool start_fault_evidence_task(const GuardContext& ctx) {
  CaptureTicket ticket = CaptureTicket::try_take();
  if (!ticket) return false;
  // Shared ownership keeps the lambda copyable although the ticket is move-only. If the spawn
  // fails, dropping the last copy frees the slot. ctx is captured by reference and must outlive
  // the thread.
  auto shared = std::make_shared<CaptureTicket>(std::move(ticket));
  return platform::background_threads().spawn(
      [&ctx, shared](std::stop_token stop) mutable { capture_fault_evidence(ctx, std::move(*shared), stop); });
}

}  // namespace velmoran::app::guard
