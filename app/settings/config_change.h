#pragma once
// The caller side of every engine-affecting settings change: refusal while exiting, the "before"
// and "after" copies of the store document, the change, the plan by which the engine takes it, the
// decision-log line, the hand-over to the engine supervisor's transaction, and the events and
// restarts that follow it. The supervisor's transaction (`apply_config_change`) is reached through
// the host.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store_schema.h"

namespace velmoran::app::settings {

enum class ApplyPlan { PersistOnly, HotReload, Restart };
std::string_view plan_name(ApplyPlan plan);

enum class EngineRunState { Stopped, Starting, Running, Crashed };

struct ConfigChangeContext {
  core::StoreSchema before;
  core::StoreSchema after;
  std::optional<std::string> previous_config;
  std::optional<std::uint16_t> sysproxy_port;
  bool safe_mode = false;
  bool selection_changed = false;
  ApplyPlan plan = ApplyPlan::PersistOnly;
};

// What a configuration change asks of the application.
class ConfigChangeHost {
 public:
  virtual ~ConfigChangeHost() = default;
  virtual bool exiting() = 0;
  virtual void bump_takeover_revision() = 0;
  virtual std::atomic<bool>& change_in_progress() = 0;
  virtual std::atomic<std::uint64_t>& change_counter() = 0;
  virtual core::StoreSchema store_copy() = 0;
  virtual bool safe_mode() = 0;
  virtual std::optional<std::uint16_t> sysproxy_port() = 0;
  virtual std::optional<std::string> previous_config() = 0;
  virtual EngineRunState engine_state() = 0;
  virtual bool controller_endpoint() = 0;
  virtual void decision_log(const std::string& line) = 0;
  virtual std::mutex& proxy_selection_lock() = 0;
  // The supervisor's transaction: renders, saves, applies by the plan, rolls back on failure.
  virtual std::expected<void, std::string> apply_config_change(ConfigChangeContext& ctx) = 0;
  // After the transaction: sysproxy://status, the proxy groups' reload after a success on a
  // starting or running engine, core://status, the streams and the status menu.
  virtual void after_change(bool success, EngineRunState engine_before) = 0;
};

using ConfigChange = std::function<std::expected<void, std::string>(core::StoreSchema&)>;

// The plan for a change between two documents at an engine state.
ApplyPlan choose_plan(const core::StoreSchema& before, const core::StoreSchema& after, EngineRunState state,
                      bool controller_endpoint, bool previous_config);
// Whether the DNS settings or the active profile differ for a mihomo engine running before and after.
bool selection_changed(const core::StoreSchema& before, const core::StoreSchema& after, EngineRunState state);

// The caller holds the configuration lock.
std::expected<void, std::string> run_config_change(ConfigChangeHost& host, const ConfigChange& change);

}  // namespace velmoran::app::settings
