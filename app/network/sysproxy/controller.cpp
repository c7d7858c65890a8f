/*
 * Keeps the port of the application's own proxy and the user's bypass entries, each behind its own
 * mutex, derives the neighbouring file paths from the journal's path and sends out the status.
 * Nothing here takes takeover_lock, so a caller that changes the takeover must hold it around
 * these calls.
 */
#include "app/network/sysproxy/controller.h"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/network/sysproxy/texts.h"
#include "core/notices/publish.h"
#include "core/sysproxy/bypass.h"

namespace velmoran::app::sysproxy {

SysproxyController::SysproxyController(fs::path journal_path) : journal_path_(std::move(journal_path)) {}

fs::path SysproxyController::tun_journal_path() const { return journal_path_.parent_path() / "tun-proxy-journal.json"; }

fs::path script_lock_path(const SysproxyController& controller) {
  return controller.journal_path().parent_path() / "sysproxy-script.lock";
}

std::optional<std::uint16_t> SysproxyController::enabled_port() const {
  std::lock_guard lock(enabled_mu_);
  return enabled_port_;
}

void SysproxyController::set_enabled_port(std::optional<std::uint16_t> port) {
  std::lock_guard lock(enabled_mu_);
  enabled_port_ = port;
}

// Returns a copy, so the caller can use the list after the lock is released while another thread
// replaces it.
std::vector<std::string> SysproxyController::user_bypass_entries() const {
  std::lock_guard lock(bypass_mu_);
  return user_bypass_;
}

void SysproxyController::set_user_bypass(std::vector<std::string> entries) {
  std::lock_guard lock(bypass_mu_);
  user_bypass_ = std::move(entries);
}

std::optional<core::Message> preparing_to_exit_refusal(const SysproxyController& controller) {
  if (!controller.preparing_to_exit()) return std::nullopt;
  return texts::exiting_not_enabled();
}

// One bad entry fails the whole check, so without the second pass it would cost the user every
// entry: from {"ok", "-x"} the result is {"ok"}.
void normalize_bypass_at_start(SysproxyController& controller, const std::vector<std::string>& stored) {
  using core::sysproxy::kMaxBypassEntries;
  auto whole = core::sysproxy::validate_proxy_bypass_list(stored);
  if (whole) {
    controller.set_user_bypass(std::move(*whole));
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& entry : stored) {
    // Counts the entries kept, not those read, so rejected ones do not use up places.
    if (kept.size() >= kMaxBypassEntries) break;
    auto one = core::sysproxy::validate_proxy_bypass_list({entry});
    // A blank entry passes the check but leaves an empty list; the size test keeps front() from
    // being called on it.
    if (one && one->size() == 1) kept.push_back(std::move(one->front()));
  }
  controller.set_user_bypass(std::move(kept));
}

void emit_sysproxy_status(platform::EventEmitter& events, SysproxyStatus status) {
  (void)events.emit(ipc::events::kSysproxyStatus, core::sysproxy::sysproxy_status_payload(status.port, status.enabled));
}

void emit_sysproxy_status(state::Events& events, SysproxyStatus status) {
  events.emit(ipc::events::kSysproxyStatus, core::sysproxy::sysproxy_status_payload(status.port, status.enabled));
}

}  // namespace velmoran::app::sysproxy
