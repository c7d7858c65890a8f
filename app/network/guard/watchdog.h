#pragma once
// The runtime health watchdog: one thread, one cycle every 5 seconds measured from the start of the
// previous one. While the system proxy carries the traffic (TUN off) it turns the system proxy off,
// putting the user's settings back, once the engine has been dead for three cycles in a row, so that
// the Mac is not left pointing at a dead port; every 24 cycles it starts the periodic fault evidence
// capture.
//
// While the user's TUN setting is on it checks the tunnel in layers: traffic through the TUN; after
// three failures in a row the controller, then the engine's way out through its mixed port towards
// mainland-China and global endpoints. From the failing layer it holds, asks the user to switch
// nodes, restarts the engine gracefully (an unresponsive engine at most twice until health has
// lasted ten minutes) or turns TUN off. It also watches the routing table for takeover drift (the
// TUN no longer owns the default route: re-established at most three times per episode, 120 s
// apart) and for a system proxy that another program turned on. Every TUN switch it makes holds the
// configuration-change lock, marks the change and counts the configuration revision.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "app/network/guard/host.h"
#include "core/notices/notice.h"

namespace velmoran::app::guard {

class HealthWatchdog {
 public:
  enum class Layer { None, Upstream, Node, Core, Tunnel };

  explicit HealthWatchdog(const GuardContext& ctx);
  // The thread's body: cycles until `stop`.
  void run(std::stop_token stop);
  // One cycle without its sleep.
  void cycle();
  std::uint8_t core_dead_count() const { return core_dead_; }
  std::uint32_t cycles() const { return cycles_; }
  std::uint8_t failure_count() const { return failures_; }
  std::uint8_t restarts_used() const { return restarts_used_; }
  std::uint8_t reestablish_attempts() const { return attempts_; }
  Layer last_layer() const { return last_layer_; }

 private:
  using Instant = platform::Clock::Duration;
  struct DriftResult {
    bool seen = false;
    bool acted = false;  // a re-establish was attempted or the give-up notice published
  };
  enum class Outcome { None, RestartSignalled, TunDisabled, TunnelRestartUnavailable, Failure };

  void sysproxy_health(bool tun_setting, const engine::CoreStatus& status);
  void tun_cycle(const engine::CoreStatus& status, const std::optional<std::uint32_t>& pid, Instant now);
  void forget_tun_view(Instant now);
  void tun_reset();
  DriftResult drift_step(bool route_check, const std::optional<std::uint32_t>& pid);
  void reestablish(const std::optional<std::uint32_t>& pid);
  void external_proxy_step();
  void close_external_proxy_notice();
  std::optional<std::string> probe_tunnel();
  void healthy();
  void failed(const std::string& failure, const engine::CoreStatus& status, const std::optional<std::uint32_t>& pid);
  void recover(Layer layer, const engine::CoreStatus& status, const std::optional<std::uint32_t>& pid);
  bool tun_setting() const;
  void republish_state();
  void publish(core::notices::Notice notice);

  const GuardContext& ctx_;
  std::uint8_t core_dead_ = 0;
  std::uint32_t cycles_ = 0;

  bool previous_tun_ = false;
  std::optional<std::uint32_t> previous_pid_, tracked_pid_;
  std::optional<Instant> grace_start_;
  std::uint8_t failures_ = 0;
  Layer last_layer_ = Layer::None;
  std::uint8_t layer_count_ = 0;
  bool node_notice_shown_ = false;
  bool tunnel_restart_marker_ = false;
  std::uint8_t restarts_used_ = 0;
  Instant hold_end_{};
  std::optional<Instant> healthy_since_;
  bool failure_notice_shown_ = false;
  bool health_notices_open_ = false;

  std::uint8_t drift_count_ = 0;
  std::uint8_t attempts_ = 0;
  Instant drift_hold_end_{};
  bool give_up_shown_ = false;
  bool external_notice_open_ = false;
};

// The setup's start: the first call runs the watchdog, a second one returns at once.
void run_health_watchdog(const GuardContext& ctx, std::stop_token stop);

// Whether any enabled network service has a proxy of any kind turned on (web, secure web, SOCKS,
// an automatic configuration URL or automatic discovery); the first service's error otherwise.
[[nodiscard]] Result<bool> read_service_proxy_state();

}  // namespace velmoran::app::guard
