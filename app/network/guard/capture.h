#pragma once
// The periodic fault evidence capture: the runtime health watchdog starts it every 24 cycles, the
// network guard runs its own after a network change. One capture runs at a time in the process
// (the capture busy flag); each samples the state, probes HTTPS through the mixed port once,
// compares with the newest record and writes at most one new version of the file.
#include <atomic>
#include <stop_token>

#include "app/network/guard/host.h"

namespace velmoran::app::guard {

// Set while a capture (the guard's or the watchdog's) runs.
std::atomic<bool>& capture_busy_flag();

// Holds the busy flag for one capture and releases it when dropped, whether the capture ran or not.
class CaptureTicket {
 public:
  // Takes the flag from clear to set; an empty ticket when another capture runs.
  static CaptureTicket try_take();
  CaptureTicket(CaptureTicket&& o) noexcept : held_(o.held_) { o.held_ = false; }
  CaptureTicket& operator=(CaptureTicket&&) = delete;
  ~CaptureTicket();
  explicit operator bool() const { return held_; }

 private:
  explicit CaptureTicket(bool held) : held_(held) {}
  bool held_;
};

// The capture; the ticket is released when it returns. A stop request (the application ends) ends
// it before its next step.
void capture_fault_evidence(GuardHost& host, CaptureTicket ticket, std::stop_token stop = {});

// The watchdog's slot: takes the flag and runs the capture on a thread of the process group;
// false when another capture runs or the thread cannot start (the flag is then released).
bool start_fault_evidence_task(GuardHost& host);

}  // namespace velmoran::app::guard
