#pragma once
// One start of the engine on a manager with a rendered configuration: no earlier engine of the
// application may still run, the mixed port must be bindable (leftover engines of ours are cleaned
// up), a fresh controller port and secret are picked and written into the configuration, and
// spawn takes over. Also the two steps that prepare every start: the render with overrides and the
// runtime settings record.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/manager.h"
#include "app/engine/status.h"
#include "app/language/result.h"
#include "core/render/render.h"
#include "core/runtime/runtime_settings.h"
#include "core/store/store_schema.h"

namespace velmoran::app::engine {

// The render the supervisor calls, in one place: the application gives the render pipeline with
// the script worker; tests give what they need.
class ConfigRenderer {
 public:
  virtual ~ConfigRenderer() = default;
  [[nodiscard]] virtual std::expected<core::render::RenderedConfig, core::render::RenderError> render(
      const core::StoreSchema& store, bool apply_overrides) = 0;
};

// Renders the document and records the outcome in the overrides' last_error as every render for
// the engine does (the ones that ran cleared, a failed one's message set; in the document given,
// the caller decides whether it is saved). The failure's message. `noted`, when given, receives the
// ids of the overrides whose note was set, the ones to carry into the live document.
[[nodiscard]] Result<std::string> apply_overrides_for_start(core::StoreSchema& store, bool overrides_allowed,
                                                            ConfigRenderer& renderer,
                                                            std::vector<std::string>* noted = nullptr);
// True when `netstat -rn -f inet6` shows a default route whose interface is not a utun tunnel
// (or netstat cannot run at all).
bool ipv6_default_route_usable(platform::Clock& clock);
core::runtime::RuntimeSettings build_runtime_settings(const core::EngineConfig& engine, std::uint16_t controller_port,
                                                      std::string secret, platform::Clock& clock);
// What an engine started or reloaded with these settings from this document runs (without the
// controller endpoint, which the start picks).
RunningConfig running_value_for(const core::StoreSchema& store, const core::runtime::RuntimeSettings& settings);
// `value`: the profile it was rendered from; the rest is taken from the settings. A start empties
// the restart history, except the automatic restart after a crash, which continues the chain of
// the engine it replaces (`continues`), so that its budget still counts the earlier restarts.
[[nodiscard]] std::expected<void, StartError> start_core(const std::shared_ptr<CoreManager>& manager,
                                                         const std::string& config,
                                                         const core::runtime::RuntimeSettings& settings,
                                                         RunningConfig value = {},
                                                         std::optional<RestartHistory> continues = std::nullopt);

}  // namespace velmoran::app::engine
