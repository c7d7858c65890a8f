/*
 * Passes render calls on to core::render with one stored environment, and turns the outcome of a
 * start render into the application's own error type. Both forms of apply_overrides_for_start end
 * in finish_start, the one place here that writes to the caller's store copy. The form without
 * runtime settings wraps its error first, so that both arrive there as a RenderFailure.
 */
#include "app/render/service.h"

#include <utility>

#include "app/language/message_language.h"
#include "app/render/texts.h"

namespace velmoran::app::render {

namespace {

namespace cr = core::render;

}  // namespace

RenderService::RenderService(const cr::ScriptRunner& scripts, cr::NowFn now) : env_{scripts, std::move(now)} {}

std::expected<RenderedConfig, cr::RenderError> RenderService::render(const core::StoreSchema& store,
                                                                     bool apply_overrides) const {
  return cr::render_engine_config(store, apply_overrides, env_);
}

std::expected<void, cr::RenderError> RenderService::check(const core::StoreSchema& store, bool apply_overrides,
                                                          std::optional<core::yaml::Value> active_reading) const {
  return cr::check_engine_config(store, apply_overrides, env_, std::move(active_reading));
}

std::expected<RenderedConfig, EngineRenderError> RenderService::finish_start(
    core::StoreSchema& store, std::expected<RenderedConfig, cr::RenderFailure> rendered) const {
  if (rendered) {
    // Has to come before the next line moves the result away, because it reads from the render
    // which overrides ran.
    cr::record_override_outcome(store.overrides, *rendered);
    return std::move(*rendered);
  }
  auto& failure = rendered.error();
  // A failure of the runtime stage returns here, so the store copy stays as it was and no override
  // is named.
  if (failure.final_failure)
    return std::unexpected(EngineRenderError{EngineRenderError::Stage::Runtime, *failure.final_failure, {}});
  const cr::RenderError& e = failure.error;
  if (e.kind == cr::RenderError::Kind::OverrideFailed) {
    // The stored text is fixed in the language set at this moment; the returned message can still
    // be shown in either language.
    cr::record_override_outcome(store.overrides, e, message_language());
    return std::unexpected(
        EngineRenderError{EngineRenderError::Stage::Render, texts::override_failed(e.message), e.id});
  }
  return std::unexpected(EngineRenderError{EngineRenderError::Stage::Render, cr::render_error_message(e), {}});
}

std::expected<RenderedConfig, EngineRenderError> RenderService::apply_overrides_for_start(
    core::StoreSchema& store, bool overrides_allowed) const {
  auto rendered = cr::render_engine_config(store, overrides_allowed, env_);
  // The empty second member leaves final_failure unset, so finish_start takes this for a failure
  // of the render stage.
  if (!rendered) return finish_start(store, std::unexpected(cr::RenderFailure{std::move(rendered.error()), {}}));
  return finish_start(store, std::move(*rendered));
}

std::expected<RenderedConfig, EngineRenderError> RenderService::apply_overrides_for_start(
    core::StoreSchema& store, bool overrides_allowed, const core::runtime::RuntimeSettings& settings) const {
  return finish_start(store, core::runtime::render_for_engine(store, overrides_allowed, settings, env_));
}

Result<std::vector<core::groups::GroupDegradation>> RenderService::render_with_overrides_and_groups(
    const core::StoreSchema& store, std::string_view profile_id, bool apply_overrides) const {
  return cr::render_with_overrides_and_groups(store, profile_id, apply_overrides, env_);
}

}  // namespace velmoran::app::render
