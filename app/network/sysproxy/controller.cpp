#include "app/network/sysproxy/controller.h"
#include "app/platform/log/log.h"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/notices/publish.h"

namespace velmoran::app::sysproxy {

namespace {

std::string not_available(const char* what) { return fmt::format("{} is not available yet", what); }

}  // namespace

std::unique_ptr<SysproxyState> new_sysproxy_state(fs::path journal_path) {
  auto s = std::make_unique<SysproxyState>();
  s->journal_path = std::move(journal_path);
  return s;
}

void normalize_bypass_at_start(SysproxyState& state, std::vector<std::string> bypass) {
  std::lock_guard lock(state.takeover_mu);
  state.bypass = std::move(bypass);
}

std::expected<void, std::string> restore_system_proxy_locked(SysproxyState& state) {
  std::error_code ec;
  if (!fs::exists(state.journal_path, ec)) return {};  // nothing was taken over
  return std::unexpected(not_available("system proxy restore"));
}

std::expected<void, std::string> restore_tun_proxy_journal_locked(SysproxyState& state) {
  std::lock_guard lock(state.takeover_lock);
  return restore_tun_proxy_journal_unlocked(state);
}

std::expected<void, std::string> restore_tun_proxy_journal_unlocked(SysproxyState& state) {
  if (!tun_proxy_journal_exists(state.journal_path.parent_path())) return {};
  return std::unexpected(not_available("TUN proxy journal restore"));
}

std::expected<void, std::string> read_tun_proxy_journal_for_ui(SysproxyState& state) {
  return restore_tun_proxy_journal_unlocked(state);
}

bool tun_proxy_journal_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / "tun-proxy-journal.json", ec);
}

SysproxyStatus read_sysproxy_status(SysproxyState& state) {
  std::lock_guard lock(state.takeover_mu);
  return SysproxyStatus{state.port, state.enabled};
}

void emit_sysproxy_status(platform::EventEmitter& events, std::optional<std::uint16_t> port, bool enabled) {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  (void)events.emit("sysproxy://status", j.dump());
}

void publish_tun_notice(core::notices::Notifications* center, const std::string& source, const std::string& code,
                        std::optional<std::string> details) {
  using core::notices::NoticeAction;
  using core::notices::NoticeKind;
  auto n = core::notices::new_notice(details ? NoticeKind::Error : NoticeKind::Success, code, source);
  if (details) {
    n.details = std::move(*details);
    n.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  }
  core::notices::publish_notice(center, std::move(n));
}

std::optional<std::uint16_t> restore_sysproxy_state_from_tun_journal(SysproxyState&) { return std::nullopt; }

bool recover_stale_sysproxy_at_start(SysproxyState& state) {
  std::error_code ec;
  if (!fs::exists(state.journal_path, ec)) return false;
  auto r = restore_system_proxy_locked(state);
  if (!r) {
    platform::log::error("sysproxy stale recovery failed: {}", r.error());
    return false;
  }
  return true;
}

}  // namespace velmoran::app::sysproxy
