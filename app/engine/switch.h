#pragma once
// The engine-side steps of a configuration change: the hot reload of a running mihomo through its
// controller, the restart of the engine for a switch, recording a reloaded configuration as the
// engine's current one, and the outbound check of the default proxy. Each answers its failure as
// one message; the transaction decides what follows.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/engine/ensure.h"
#include "app/language/result.h"
#include "app/state/config_change.h"

namespace velmoran::app::engine {

// The probe URLs of the outbound check: an HTTPS endpoint that answers 204, then another provider's.
inline constexpr std::string_view kOutboundProbeUrls[2] = {"https://www.gstatic.com/generate_204",
                                                           "https://cp.cloudflare.com/generate_204"};

// The running engine's `config.yaml` replaced by `config` and the engine asked to load it
// (PUT /configs?force=true, 60 s); on success the text and `value` become what the engine runs
// (none: the value recorded before, with the text's own routing mode unchanged).
[[nodiscard]] Result<> hot_reload_core(const std::shared_ptr<CoreManager>& manager, const std::string& config,
                                       std::optional<RunningConfig> value = std::nullopt);
// Rewrites the descriptor of a running engine with what it runs now (its snapshot's text and profile).
void persist_core_descriptor(CoreManager& manager);
// Stops the engine (verified, else "Previous core did not exit; switch aborted"), starts it from
// `after` (or the live document when none) and waits until it runs. The caller holds the
// transaction lock.
[[nodiscard]] Result<> restart_core_for_switch(EngineHost& host, const core::StoreSchema* after,
                                               state::RestartFlags& flags);
// The default proxy's outbound on the running engine: the first probe, and the second only when
// the first failed. Untested when not wanted or no engine runs.
state::OutboundResult outbound_check_after_switch(const std::shared_ptr<CoreManager>& manager, bool wanted);

// The engine half of a configuration change's observer, answered through the supervisor's host: the
// engine's state, controller and last configuration, the render with the runtime settings, the
// reload, the restart, the stop and the outbound check. What remains (the system proxy, the events
// after the change, the locks, the decision log) is the application's, which derives from this.
class EngineChangeSide : public state::ConfigChangeObserver {
 public:
  explicit EngineChangeSide(EngineHost& host) : host_(host) {}
  state::EngineRun engine_state() override;
  bool controller_endpoint() override;
  std::optional<std::string> previous_config() override;
  state::OutboundResult outbound_check(bool wanted) override;
  [[nodiscard]] Result<std::string> render_for_change(core::StoreSchema& after, bool overrides_allowed,
                                                      std::vector<std::string>& noted) override;
  [[nodiscard]] Result<void> hot_reload(const std::string& config) override;
  [[nodiscard]] Result<void> restart_for_switch(const core::StoreSchema* after, state::RestartFlags& flags) override;
  bool stop_engine() override;
  std::unique_lock<std::recursive_mutex> lock_routing_mode() override;

 protected:
  EngineHost& host_;

 private:
  // What the engine will run once a rendered configuration loads, and what it ran before the
  // change (a rollback reloads that text); each kept with its text.
  struct Pending {
    std::string text;
    RunningConfig value;
  };
  std::optional<Pending> rendered_;
  std::optional<Pending> previous_;
};

}  // namespace velmoran::app::engine
