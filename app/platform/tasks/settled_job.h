#pragma once
// A job run a while after the work that asks for it has settled: the first request arms it to run
// `settle` later on a thread of its own in the group, and the requests that come while it is armed
// are served by that run. A request while it runs arms the next. The thread holds no lock of the
// requester, so a request costs the requester nothing but a flag (any thread, under any lock).
#include <cstdint>
#include <functional>
#include <mutex>

#include "app/platform/clock/clock.h"
#include "app/platform/tasks/thread_scope.h"

namespace velmoran::platform {

class SettledJob {
 public:
  SettledJob(Clock& clock, ThreadGroup& group, Clock::Duration settle, std::function<void()> job)
      : clock_(clock), settle_(settle), job_(std::move(job)), scope_(group) {}
  ~SettledJob() { scope_.stop_and_wait(); }  // a run that waits is dropped; one that runs ends first
  SettledJob(const SettledJob&) = delete;
  SettledJob& operator=(const SettledJob&) = delete;

  void request();
  // Runs so far.
  std::uint64_t runs() const;

 private:
  Clock& clock_;
  const Clock::Duration settle_;
  const std::function<void()> job_;
  mutable std::mutex mu_;
  bool armed_ = false;
  std::uint64_t runs_ = 0;
  ThreadScope scope_;  // last: its thread uses the rest
};

}  // namespace velmoran::platform
