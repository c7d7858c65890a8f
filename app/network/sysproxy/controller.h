#pragma once
// The system-proxy controller as far as the application shell needs it today: its state in the
// application state and the recovery services of setup and of a notice's "retrySystemProxy"
// action. A stand-in: it never changes a network service's settings, so a journal that would need
// restoring fails with "... is not available yet"; the system-proxy subsystem replaces this file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/shell/shell.h"
#include "core/notices/notice_store.h"

namespace velmoran::app::sysproxy {

namespace fs = std::filesystem;

struct SysproxyState {
  fs::path journal_path;
  std::mutex takeover_lock;  // serializes every system-proxy and TUN takeover and recovery; taken first
  std::mutex takeover_mu;    // the controller's own lock: guards enabled and port
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::mutex saved_mu;
  std::vector<std::string> saved_services;
  std::vector<std::string> bypass;
};

std::unique_ptr<SysproxyState> new_sysproxy_state(fs::path journal_path);
void normalize_bypass_at_start(SysproxyState& state, std::vector<std::string> bypass);
std::expected<void, std::string> restore_system_proxy_locked(SysproxyState& state);
std::expected<void, std::string> restore_tun_proxy_journal_locked(SysproxyState& state);
std::optional<std::uint16_t> restore_sysproxy_state_from_tun_journal(SysproxyState& state);
bool recover_stale_sysproxy_at_start(SysproxyState& state);

// The recovery of a notice's "retrySystemProxy" action. The callers hold takeover_lock, and for
// the restores also takeover_mu.
struct SysproxyStatus {
  std::optional<std::uint16_t> port;
  bool enabled = false;
};
// The port and enabled flag of the takeover, read under takeover_mu.
SysproxyStatus read_sysproxy_status(SysproxyState& state);
// Emits sysproxy://status {"enabled":..,"port":..} to every page; failures are ignored.
void emit_sysproxy_status(platform::EventEmitter& events, std::optional<std::uint16_t> port, bool enabled);
bool tun_proxy_journal_exists(const fs::path& data_dir);
// Puts back what TUN set aside (tun-proxy-journal.json); a missing journal is success.
std::expected<void, std::string> restore_tun_proxy_journal_unlocked(SysproxyState& state);
// The same, asked for by the UI while the system proxy is off.
std::expected<void, std::string> read_tun_proxy_journal_for_ui(SysproxyState& state);
// An error notice with the details and the actions "retrySystemProxy" and "diagnostics", or a
// success notice without details, of that code and source.
void publish_tun_notice(core::notices::Notifications* center, const std::string& source, const std::string& code,
                        std::optional<std::string> details);

}  // namespace velmoran::app::sysproxy
