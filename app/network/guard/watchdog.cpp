#include "app/network/guard/watchdog.h"

#include <atomic>

#include <fmt/format.h>

#include "app/network/guard/capture.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/restore.h"
#include "app/platform/log/log.h"
#include "core/notices/publish.h"

namespace velmoran::app::guard {

namespace {

using namespace std::chrono_literals;
constexpr auto kPeriod = 5s;
constexpr std::uint8_t kDeadCycles = 3;
constexpr std::uint32_t kCaptureEvery = 24;

std::string pid_text(const std::optional<std::uint32_t>& pid) { return pid ? std::to_string(*pid) : "-"; }

bool dead(const engine::CoreStatus& s) {
  return s.state == engine::CoreStatus::State::Stopped || s.state == engine::CoreStatus::State::Crashed;
}

}  // namespace

void HealthWatchdog::sysproxy_health(bool tun_setting, const engine::CoreStatus& status) {
  if (host_.preparing_to_exit() || tun_setting || !host_.sysproxy().enabled_port() || !dead(status)) {
    core_dead_ = 0;
    return;
  }
  if (core_dead_ < 255) ++core_dead_;
  if (core_dead_ < kDeadCycles) return;
  core_dead_ = 0;
  auto change = host_.lock_config_change();
  if (host_.preparing_to_exit()) return;
  bool tun_now = false;
  host_.with_store([&](const core::StoreSchema& s) { tun_now = s.engine.tun_enable; });
  if (tun_now) return;
  const engine::CoreStatus again = host_.engine_status();
  if (!dead(again)) return;
  auto restored = sysproxy::restore_system_proxy_locked(host_.sysproxy());
  if (restored) {
    host_.decision_log(fmt::format("sysproxy health: core dead {} cycles; system proxy disabled (core={}, pid={})",
                                   kDeadCycles, again.debug_text(), pid_text(host_.engine_pid())));
    host_.emit_sysproxy_status();
    host_.refresh_status_menu();
    auto notice = core::notices::new_notice(core::notices::NoticeKind::Warning, "sysproxy.coreDead", "tun-health");
    notice.duration = 0;
    host_.notices().publish(std::move(notice));
    host_.notices().resolve_by_source("sysproxy-core-recovery");
  } else {
    platform::log::warn("sysproxy stale-off failed: {}", restored.error());
    host_.decision_log(fmt::format("sysproxy health: system proxy disable failed: {}", restored.error()));
    host_.emit_sysproxy_status();
    sysproxy::publish_tun_notice(host_.notices(), "sysproxy-core-recovery", "sysproxy.restoreFailed", restored.error());
  }
}

void HealthWatchdog::cycle() {
  bool tun_setting = false;
  host_.with_store([&](const core::StoreSchema& s) { tun_setting = s.engine.tun_enable; });
  const engine::CoreStatus status = host_.engine_status();
  if (tun_setting) {
    // The system-proxy health only clears its count while TUN is on.
    core_dead_ = 0;
    if (!host_.preparing_to_exit()) host_.tun_health_cycle();
  } else {
    sysproxy_health(false, status);
  }
  if (cycles_ < UINT32_MAX) ++cycles_;
  if (cycles_ % kCaptureEvery == 0) (void)start_fault_evidence_task(host_);
}

void HealthWatchdog::run(std::stop_token stop) {
  platform::Clock& clock = host_.clock();
  while (!stop.stop_requested()) {
    const auto start = clock.monotonic();
    cycle();
    const auto next = start + kPeriod;
    const auto now = clock.monotonic();
    if (next > now) clock.sleep_for(next - now, stop);
  }
}

void run_health_watchdog(GuardHost& host, std::stop_token stop) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  HealthWatchdog watchdog(host);
  watchdog.run(stop);
}

}  // namespace velmoran::app::guard
