#pragma once
// The configuration-change transaction: the one way a change of what the engine runs reaches the
// store and the engine. Subsystems are handed `ConfigTransaction` (or, when they hold the
// transaction lock themselves across several steps, call `run_config_change`) and give it their
// change.
//
// Refused while the application prepares to exit; the change is applied to a working copy first
// (its refusal ends the change before anything is written) and a change of TUN is refused. The plan
// (store only, hot reload of a running mihomo, restart) is chosen and logged; the new configuration
// is rendered with the runtime settings and reaches the engine; the system proxy follows a new
// mixed port; the default proxy's outbound is tested when what it selects from changed; only then
// the commit re-applies the change to the live document under the store lock. Any failure puts the
// engine, the safe-mode flag and the system proxy back. Every flag the change sets is cleared on
// every way out by a scope guard.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/manager.h"
#include "core/store/store_file.h"

namespace velmoran::app::engine {

// "Application is preparing to exit; retry after canceling exit", in the message language.
std::string preparing_to_exit_text();

// A change of what the engine runs: it edits a store document, or refuses with its text. It is
// applied twice, first to a working copy taken when the change begins and again, at commit, to the
// live document, and may meet a document that others changed between.
using ConfigEdit = std::function<std::expected<void, std::string>(core::StoreSchema&)>;

// How the engine takes a change.
enum class ApplyPlan { PersistOnly, HotReload, Restart };
std::string_view plan_name(ApplyPlan plan);

// The plan for a change between two documents at an engine state.
ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, CoreStatus::State state,
                      bool controller_endpoint, bool previous_config);
// Whether the DNS settings or the active profile differ for a mihomo engine running before and after.
bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, CoreStatus::State state);

// The outbound check of the default proxy around a change.
enum class OutboundResult { Failed = 0, Answered = 1, Untested = 2 };

// What a restart for a change did, read by the rollback.
struct RestartFlags {
  bool attempted = false;         // the restart began (the old engine was asked to stop)
  bool previous_stopped = false;  // the old engine's exit was verified
};

// The system proxy as a change found it.
struct SystemProxyState {
  bool enabled = false;
  std::uint16_t port = 0;
};

// What a change was, for the observer's events after it.
struct ConfigChangeReport {
  bool success = false;
  CoreStatus::State engine_before = CoreStatus::State::Stopped;
  ApplyPlan plan = ApplyPlan::PersistOnly;
  bool selection_changed = false;
};

// The rest of the application around a change: what the plan is chosen from, the decision log,
// the proxy selection's lock, and the events that follow the commit.
class ConfigChangeObserver {
 public:
  virtual ~ConfigChangeObserver() = default;
  // A change under way invalidates a system-proxy takeover decided before it.
  virtual void bump_takeover_revision() = 0;
  virtual CoreStatus::State engine_state() = 0;
  virtual bool controller_endpoint() = 0;
  // The configuration the engine was last given, if any.
  virtual std::optional<std::string> previous_config() = 0;
  virtual void decision_log(const std::string& line) = 0;
  // Held across the commit when the change alters what the proxy groups select from.
  virtual std::mutex& proxy_selection_lock() = 0;
  // Held across the change, so that the routing mode written into the new configuration, and into
  // the one a rollback reloads, is the one recorded when it loads.
  virtual std::recursive_mutex& routing_mode_lock() = 0;
  // sysproxy://status, core://status, the proxy groups' reload after a change of a live engine,
  // the streams and the status menu; not called when the change itself refused.
  virtual void after_change(const ConfigChangeReport& report) = 0;

  // The engine side of a change.
  virtual SystemProxyState system_proxy() = 0;
  // The default proxy's outbound on the engine as it runs now; Untested when not wanted.
  virtual OutboundResult outbound_check(bool wanted) = 0;
  // The engine configuration of `after` with the runtime settings written in (overrides left out
  // while `overrides_allowed` is false); the overrides' last errors are set in `after`, and the ids
  // of those whose note was set in `noted`.
  virtual std::expected<std::string, std::string> render_for_change(core::StoreSchema& after, bool overrides_allowed,
                                                                    std::vector<std::string>& noted) = 0;
  virtual std::expected<void, std::string> hot_reload(const std::string& config) = 0;
  // Stops the engine (verified) and starts it from `after`, or from the live document when none,
  // and waits until it runs.
  virtual std::expected<void, std::string> restart_for_switch(const core::StoreSchema* after, RestartFlags& flags) = 0;
  virtual std::expected<void, std::string> reconcile_system_proxy(std::uint16_t port, bool wanted_on, bool tun_on) = 0;
  // True when the engine's exit was verified.
  virtual bool stop_engine() = 0;
  // The system proxy and TUN's proxy settings restored after the engine was left stopped; the
  // failure's text.
  virtual std::optional<std::string> tun_cleanup_report() = 0;
};

// What the transaction works on.
struct ConfigChangeContext {
  std::mutex& store_mu;  // the store lock; `store` lives under it
  core::Store& store;
  const std::atomic<std::uint8_t>& exit_phase;  // 0 while the application runs
  std::atomic<bool>& safe_mode;                 // renders leave the overrides out while set
  std::atomic<bool>& transition;                // set while a change is under way
  std::atomic<std::uint64_t>& revision;         // one more for every change
  ConfigChangeObserver* observer = nullptr;     // none in tests of the store side alone
};

struct ConfigChangeOptions {
  // Clears the safe-mode flag once the change has read it (apply_overrides); a failure puts it back.
  bool clear_safe_mode = false;
};

// Runs one change. The caller holds the configuration-change lock for the whole call. Answers
// nothing or one text in the message language.
std::expected<void, std::string> run_config_change(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                                   ConfigChangeOptions options = {});

// Runs `body` with `flag` set; clears it on every way out.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_release); }
  ~FlagGuard() { flag_.store(false, std::memory_order_release); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

class ConfigTransaction {
 public:
  virtual ~ConfigTransaction() = default;
  // Runs the change under the configuration-change lock (taken here): the change and the new
  // configuration reach the store and the engine together or not at all; afterwards the status
  // events go out and the status menu is rebuilt. Nothing, or one error text in the message language.
  virtual std::expected<void, std::string> run(const ConfigEdit& change) = 0;
};

class LockedTransaction final : public ConfigTransaction {
 public:
  LockedTransaction(std::mutex& config_lock, ConfigChangeContext ctx)
      : config_lock_(config_lock), ctx_(std::move(ctx)) {}
  std::expected<void, std::string> run(const ConfigEdit& change) override;
  // For callers that hold the configuration-change lock themselves.
  ConfigChangeContext& context() { return ctx_; }

 private:
  std::mutex& config_lock_;
  ConfigChangeContext ctx_;
};

}  // namespace velmoran::app::engine
