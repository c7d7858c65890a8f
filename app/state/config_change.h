#pragma once
// The configuration change: the one way a change of what the engine runs reaches the store and the
// engine, one change at a time under the configuration-change lock.
//
// Lock order, everywhere in the application: the configuration-change lock first, then the store's
// writer lock. The store lock is only ever held for a pure edit and its save.
//
// Refused while the application prepares to exit. A change is a pure edit of the document and,
// when it needs one, a check that may render (override scripts, custom groups, a usability
// check): both run on a working copy outside the store lock, and a refusal ends the change before
// anything is written; a change of TUN is refused. The plan (store only, hot reload of a running
// mihomo, restart) is chosen and logged; the new configuration is rendered with the runtime
// settings and reaches the engine; the system proxy follows a new mixed port; the default proxy's
// outbound is tested when what it selects from changed; only then the commit re-applies the pure
// edit to the live document (never the check). Any failure puts the engine, the safe-mode flag and
// the system proxy back. Every flag the change sets is cleared on every way out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/language/result.h"
#include "app/state/app_phase.h"
#include "app/state/store_service.h"
#include "core/store/store_file.h"

namespace velmoran::app::state {

// "Application is preparing to exit; retry after canceling exit", in the message language.
std::string preparing_to_exit_text();

// A pure edit of a store document, or its refusal with its message. It is applied twice, first to
// a working copy taken when the change begins and again, at commit, to the live document, and may
// meet a document that others changed between. It never renders, runs a script or waits.
using ConfigEdit = std::function<Result<void>(core::StoreSchema&)>;
// The check of an edited working copy, which may render; never run under the store lock.
using ConfigCheck = std::function<Result<void>(core::StoreSchema&)>;

// An edit or check as a caller wrote it: anything that answers a message for a document.
template <class F>
concept ConfigStep = std::is_invocable_r_v<Result<void>, F&, core::StoreSchema&>;

// One change: its pure edit and, when it needs one, the check of its result.
struct ConfigChange {
  template <ConfigStep Edit>
  ConfigChange(Edit edit) : edit(std::move(edit)) {}  // NOLINT: a pure edit is a change on its own
  template <ConfigStep Edit, ConfigStep Check>
  ConfigChange(Edit edit, Check check) : edit(std::move(edit)), check(std::move(check)) {}
  // A change whose working copy takes its own step (checks that render, interleaved with the edit)
  // in place of the edit and the check; the commit applies the pure edit alone.
  template <ConfigStep Working, ConfigStep Edit>
  static ConfigChange with_working_step(Working working, Edit edit) {
    ConfigChange change(std::move(edit));
    change.working = std::move(working);
    return change;
  }
  ConfigEdit edit;
  ConfigCheck check;
  ConfigCheck working;
  // The working step, or the edit on the working copy then the check on its result.
  [[nodiscard]] Result<void> prepare(core::StoreSchema& working) const;
};

// The engine's state as a change sees it.
enum class EngineRun { Stopped, Starting, Running, Crashed };

// How the engine takes a change.
enum class ApplyPlan { PersistOnly, HotReload, Restart };
std::string_view plan_name(ApplyPlan plan);

// The plan for a change between two documents at an engine state.
ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, EngineRun state,
                      bool controller_endpoint, bool previous_config);
// Whether the DNS settings or the active profile differ for a mihomo engine running before and after.
bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, EngineRun state);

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
  EngineRun engine_before = EngineRun::Stopped;
  ApplyPlan plan = ApplyPlan::PersistOnly;
  bool selection_changed = false;
};

// The rest of the application around a change: what the plan is chosen from, the decision log,
// the routing mode held still, and the events that follow the commit.
class ConfigChangeObserver {
 public:
  virtual ~ConfigChangeObserver() = default;
  // A change under way invalidates a system-proxy takeover decided before it.
  virtual void bump_takeover_revision() = 0;
  virtual EngineRun engine_state() = 0;
  virtual bool controller_endpoint() = 0;
  // The configuration the engine was last given, if any.
  virtual std::optional<std::string> previous_config() = 0;
  virtual void decision_log(const std::string& line) = 0;
  // Held across the change, so that the routing mode written into the new configuration, and into
  // the one a rollback reloads, is the one recorded when it loads.
  virtual std::unique_lock<std::recursive_mutex> lock_routing_mode() = 0;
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
  [[nodiscard]] virtual Result<std::string> render_for_change(core::StoreSchema& after, bool overrides_allowed,
                                                              std::vector<std::string>& noted) = 0;
  [[nodiscard]] virtual Result<void> hot_reload(const std::string& config) = 0;
  // Stops the engine (verified) and starts it from `after`, or from the live document when none,
  // and waits until it runs.
  [[nodiscard]] virtual Result<void> restart_for_switch(const core::StoreSchema* after, RestartFlags& flags) = 0;
  [[nodiscard]] virtual Result<void> reconcile_system_proxy(std::uint16_t port, bool wanted_on, bool tun_on) = 0;
  // True when the engine's exit was verified.
  virtual bool stop_engine() = 0;
  // The system proxy and TUN's proxy settings restored after the engine was left stopped; the
  // failure's message.
  virtual std::optional<core::Message> tun_cleanup_report() = 0;
};

struct ConfigChangeOptions {
  // Clears the safe-mode flag once the change has read it (apply_overrides); a failure puts it back.
  bool clear_safe_mode = false;
};

// Sets `flag` for the life of the guard; clears it on every way out.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_release); }
  ~FlagGuard() { flag_.store(false, std::memory_order_release); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The owner of the configuration-change lock and of the marks of a change under way.
class ConfigChangeService {
 public:
  // Held for one change, or across a caller's decision and its change.
  using Lock = std::unique_lock<std::mutex>;

  ConfigChangeService(StoreService& store, AppPhase& phase, ConfigChangeObserver* observer = nullptr)
      : store_(store), phase_(phase), observer_(observer) {}
  ConfigChangeService(const ConfigChangeService&) = delete;
  ConfigChangeService& operator=(const ConfigChangeService&) = delete;
  // The engine side; none in tests of the store side alone.
  void set_observer(ConfigChangeObserver* observer) { observer_ = observer; }

  [[nodiscard]] Lock lock() { return Lock(mu_); }
  [[nodiscard]] Lock try_lock() { return Lock(mu_, std::try_to_lock); }

  // The proxy selection: held by every change of a group's selection, and by a change across its
  // commit when it alters what the proxy groups select from, so that no proxy is selected while
  // the outbound is judged. Taken after the configuration-change lock, never before it.
  [[nodiscard]] Lock lock_proxy_selection() { return Lock(selection_mu_); }
  [[nodiscard]] Lock try_lock_proxy_selection() { return Lock(selection_mu_, std::try_to_lock); }

  // Runs the change under the lock (taken here): the change and the new configuration reach the
  // store and the engine together or not at all; afterwards the status events go out and the
  // status menu is rebuilt. Nothing, or the message of the failure.
  [[nodiscard]] Result<void> run(const ConfigChange& change, ConfigChangeOptions options = {});
  // The same, for a caller that holds the lock already.
  [[nodiscard]] Result<void> run_locked(const Lock& held, const ConfigChange& change, ConfigChangeOptions options = {});
  // A change the running engine does not see (a profile that is not the active one): prepared on a
  // working copy outside the store lock, then its pure edit committed. The caller holds the lock.
  [[nodiscard]] Result<void> commit_store_only(const Lock& held, const ConfigChange& change);

  // Set while a change is under way (of the configuration or of TUN).
  bool changing() const { return changing_.load(std::memory_order_acquire); }
  void set_changing(bool on) { changing_.store(on, std::memory_order_release); }
  std::atomic<bool>& changing_cell() { return changing_; }
  // One more for every change.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  void count_revision() { revision_.fetch_add(1, std::memory_order_acq_rel); }

  StoreService& store() { return store_; }
  AppPhase& phase() { return phase_; }

 private:
  std::mutex mu_;
  std::mutex selection_mu_;
  StoreService& store_;
  AppPhase& phase_;
  ConfigChangeObserver* observer_;
  std::atomic<bool> changing_{false};
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace velmoran::app::state
