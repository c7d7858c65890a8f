#include "app/platform/tasks/settled_job.h"

#include <system_error>

namespace velmoran::platform {

void SettledJob::request() {
  {
    std::lock_guard lock(mu_);
    if (armed_) return;
    armed_ = true;
  }
  bool started = false;
  try {
    started = scope_.spawn([this](std::stop_token stop) {
      clock_.sleep_for(settle_, stop);
      {
        std::lock_guard lock(mu_);
        armed_ = false;  // a request from now on arms the next run
      }
      if (stop.stop_requested()) return;
      job_();
      std::lock_guard lock(mu_);
      ++runs_;
    });
  } catch (const std::system_error&) {
    // Without a thread the job waits for the next request.
  }
  if (!started) {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
}

std::uint64_t SettledJob::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace velmoran::platform
