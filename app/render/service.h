#pragma once
// The one render of the application: every caller that needs the engine's configuration (engine
// start, configuration changes, override validation, diagnosis, previews) goes through this
// service. It renders a copy of the store document that the caller took under the store lock and
// holds no lock itself: override scripts run in worker processes for up to five seconds, and no
// reader or writer of the store may wait for them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/language/result.h"
#include "core/base/message.h"
#include "core/render/render.h"
#include "core/runtime/runtime_settings.h"
#include "core/store/store_schema.h"

namespace velmoran::app::render {

using core::render::RenderedConfig;

// Why a render for the engine failed, as the application shows it.
struct EngineRenderError {
  enum class Stage {
    Render,   // the render itself (the text of the render error, or "Override failed: ..." for an override)
    Runtime,  // writing the runtime settings
  };
  Stage stage = Stage::Render;
  core::Message message;
  std::optional<std::string> failed_override;  // the id of the override that failed
};

class RenderService {
 public:
  // `scripts` runs override scripts: in the application, the executable itself in its worker mode.
  explicit RenderService(const core::render::ScriptRunner& scripts,
                         core::render::NowFn now = core::render::MonotonicClock::now);

  // The render of the active profile for the configured engine.
  [[nodiscard]] std::expected<RenderedConfig, core::render::RenderError> render(const core::StoreSchema& store,
                                                                                bool apply_overrides) const;
  // Whether that render succeeds, without writing its text (core::render::check_engine_config);
  // `active_reading` is the reading of the active profile's text when the caller has made it.
  [[nodiscard]] std::expected<void, core::render::RenderError> check(
      const core::StoreSchema& store, bool apply_overrides,
      std::optional<core::yaml::Value> active_reading = std::nullopt) const;

  // The render before an engine start or a configuration change. On success the overrides that
  // ran get their `last_error` cleared in `store` (those that did not run keep theirs); a failed
  // override gets its message there and the error reads "Override failed: <message>". Only the
  // copy the caller hands in changes: the caller decides whether it is saved.
  [[nodiscard]] std::expected<RenderedConfig, EngineRenderError> apply_overrides_for_start(
      core::StoreSchema& store, bool overrides_allowed) const;
  // The same with the runtime settings written into the rendered tree: the text the engine is
  // given, written once.
  [[nodiscard]] std::expected<RenderedConfig, EngineRenderError> apply_overrides_for_start(
      core::StoreSchema& store, bool overrides_allowed, const core::runtime::RuntimeSettings& settings) const;

  // The custom-group report of one profile after its overrides (the subscription update and the
  // custom-group editor), or the failure's message.
  [[nodiscard]] Result<std::vector<core::groups::GroupDegradation>> render_with_overrides_and_groups(
      const core::StoreSchema& store, std::string_view profile_id, bool apply_overrides) const;

  // What an override run needs: the worker and the monotonic clock.
  const core::render::RenderEnv& env() const { return env_; }

 private:
  [[nodiscard]] std::expected<RenderedConfig, EngineRenderError> finish_start(
      core::StoreSchema& store, std::expected<RenderedConfig, core::render::RenderFailure> rendered) const;

  core::render::RenderEnv env_;
};

}  // namespace velmoran::app::render
