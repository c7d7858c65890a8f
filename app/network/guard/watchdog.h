#pragma once
// The runtime health watchdog: one thread, one cycle every 5 seconds measured from the start of the
// previous one. While the system proxy carries the traffic (TUN off) it turns the system proxy off,
// putting the user's settings back, once the engine has been dead for three cycles in a row, so that
// the Mac is not left pointing at a dead port; every 24 cycles it starts the periodic fault evidence
// capture. While the user's TUN setting is on, the cycle hands over to the TUN health of the host.
#include <cstdint>
#include <optional>
#include <stop_token>

#include "app/network/guard/host.h"

namespace velmoran::app::guard {

class HealthWatchdog {
 public:
  explicit HealthWatchdog(GuardHost& host) : host_(host) {}
  // The thread's body: cycles until `stop`.
  void run(std::stop_token stop);
  // One cycle without its sleep.
  void cycle();
  std::uint8_t core_dead_count() const { return core_dead_; }
  std::uint32_t cycles() const { return cycles_; }

 private:
  void sysproxy_health(bool tun_setting, const engine::CoreStatus& status);

  GuardHost& host_;
  std::uint8_t core_dead_ = 0;
  std::uint32_t cycles_ = 0;
};

// The setup's start: the first call runs the watchdog, a second one returns at once.
void run_health_watchdog(GuardHost& host, std::stop_token stop);

}  // namespace velmoran::app::guard
