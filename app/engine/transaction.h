#pragma once
// The configuration-change transaction: the one way a change of what the engine runs reaches the
// store and the engine. Subsystems are handed `ConfigTransaction` (or, when they hold the
// transaction lock themselves across several steps, call `run_config_change`) and give it their
// change.
//
// A stand-in until the engine supervisor builds it whole: it persists the change while no engine
// runs (the plan "PersistOnly") and refuses a change that would have to reach a running engine
// (a hot reload or a restart). It keeps the transaction's contract for its callers: refused while
// the application prepares to exit, the change applied to a working copy first (its refusal ends
// the change before anything is written), a change of TUN refused, and the commit re-applying the
// change to the live document under the store lock. With an observer, the plan is chosen and
// logged, the proxy selection's lock is held across a commit that changes what the groups select
// from, and the events follow the change.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // sysproxy://status, core://status, the streams and the status menu; not called when the
  // change itself refused.
  virtual void after_change(const ConfigChangeReport& report) = 0;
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

class ConfigTransaction {
 public:
  virtual ~ConfigTransaction() = default;
  // Runs the change under the configuration-change lock (taken here): the change and the new
  // configuration reach the store and the engine together or not at all; afterwards the status
  // events go out and the status menu is rebuilt. Nothing, or one error text in the message language.
  virtual std::expected<void, std::string> run(const ConfigEdit& change) = 0;
};

class StandInTransaction final : public ConfigTransaction {
 public:
  StandInTransaction(std::mutex& config_lock, ConfigChangeContext ctx)
      : config_lock_(config_lock), ctx_(std::move(ctx)) {}
  std::expected<void, std::string> run(const ConfigEdit& change) override;
  // For callers that hold the configuration-change lock themselves.
  ConfigChangeContext& context() { return ctx_; }

 private:
  std::mutex& config_lock_;
  ConfigChangeContext ctx_;
};

}  // namespace velmoran::app::engine
