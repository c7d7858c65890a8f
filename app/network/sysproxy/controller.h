#pragma once
// The system-proxy controller: the system-proxy part of the application state. It knows where the
// recovery journal lies, whether the application's own system proxy is set and on which port, the
// user's extra bypass entries and whether a full exit has begun. Its takeover lock serializes every
// change of the system proxy and of the TUN suspension in the process, child processes included;
// the two cells are taken briefly inside it, one at a time (lock order: takeover_lock, then a cell).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"
#include "app/state/events.h"
#include "core/sysproxy/status.h"

namespace velmoran::app::sysproxy {

namespace fs = std::filesystem;
using core::sysproxy::SysproxyStatus;

class SysproxyController {
 public:
  // journal_path: sysproxy-journal.json in the data directory.
  explicit SysproxyController(fs::path journal_path);
  SysproxyController(const SysproxyController&) = delete;
  SysproxyController& operator=(const SysproxyController&) = delete;

  const fs::path& journal_path() const { return journal_path_; }
  // tun-proxy-journal.json beside the journal.
  fs::path tun_journal_path() const;

  // Held for the whole of every takeover change (enable, restore, bypass update, TUN suspension
  // and its restore, the exit's restore).
  std::mutex takeover_lock;

  // Present, holding the port, while the application's proxy is set on the services.
  std::optional<std::uint16_t> enabled_port() const;
  void set_enabled_port(std::optional<std::uint16_t> port);
  SysproxyStatus status() const { return core::sysproxy::status_of(enabled_port()); }

  // A copy of the user's extra bypass entries (already validated).
  std::vector<std::string> user_bypass_entries() const;
  void set_user_bypass(std::vector<std::string> entries);

  // True from the start of a full exit until it completes or is canceled; read without a lock.
  bool preparing_to_exit() const { return preparing_to_exit_.load(std::memory_order_acquire); }
  // A full exit begins: an enable waiting for the takeover lock refuses from now on.
  void begin_exit() { preparing_to_exit_.store(true, std::memory_order_release); }
  // The exit was canceled (or is over): enables are allowed again.
  void cancel_exit() { preparing_to_exit_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> preparing_to_exit_{false};
  const fs::path journal_path_;
  mutable std::mutex enabled_mu_;
  std::optional<std::uint16_t> enabled_port_;
  mutable std::mutex bypass_mu_;
  std::vector<std::string> user_bypass_;
};

// sysproxy-script.lock beside the journal: the script lock of the networksetup layer.
fs::path script_lock_path(const SysproxyController& controller);

// "Application is exiting; system proxy not enabled" while a full exit runs; none otherwise.
std::optional<core::Message> preparing_to_exit_refusal(const SysproxyController& controller);

// At setup: the stored bypass list, validated whole; when that fails, entry by entry (each entry
// that passes alone is kept, at most 128, in order). Fills the controller's user entries.
void normalize_bypass_at_start(SysproxyController& controller, const std::vector<std::string>& stored);

// Emits "sysproxy://status" {"enabled":..,"port":..} to every page; a failed emit is ignored.
void emit_sysproxy_status(platform::EventEmitter& events, SysproxyStatus status);
void emit_sysproxy_status(state::Events& events, SysproxyStatus status);

}  // namespace velmoran::app::sysproxy
