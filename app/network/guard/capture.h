#pragma once
// The periodic fault evidence capture: the runtime health watchdog starts it every 24 cycles, the
// network guard runs its own after a network change. One capture runs at a time in the process
// (the capture's slot, held by a ticket); each samples the state, probes HTTPS through the mixed port once,
// compares with the newest record and writes at most one new version of the file.
#include <stop_token>

#include "app/network/guard/host.h"
#include "app/state/operation_slot.h"

namespace velmoran::app::guard {

// Holds the capture's slot for one capture and frees it when dropped, whether the capture ran or not.
class CaptureTicket {
 public:
  // The slot; an empty ticket when another capture (the guard's or the watchdog's) runs.
  static CaptureTicket try_take();
  // Whether a capture holds the slot now.
  static bool busy();
  CaptureTicket(CaptureTicket&&) noexcept = default;
  CaptureTicket& operator=(CaptureTicket&&) = delete;
  explicit operator bool() const { return static_cast<bool>(token_); }

 private:
  explicit CaptureTicket(state::OperationSlot::Token token) : token_(std::move(token)) {}
  state::OperationSlot::Token token_;
};

// The capture; the ticket is released when it returns. A stop request (the application ends) ends
// it before its next step.
void capture_fault_evidence(const GuardContext& ctx, CaptureTicket ticket, std::stop_token stop = {});

// The watchdog's slot: takes the flag and runs the capture on a thread of the process group;
// false when another capture runs or the thread cannot start (the flag is then released).
bool start_fault_evidence_task(const GuardContext& ctx);

}  // namespace velmoran::app::guard
