/*
 * Brings a changed document to the engine, either by reloading the configuration in the running
 * process or by a verified stop and a new start. EngineChangeSide offers these steps to the code
 * that drives a change. It remembers the previous and the newly rendered configuration, each with
 * its RunningConfig, so that hot_reload can find the matching record by text. previous_config()
 * forgets the last render, so it has to come before render_for_change().
 */
#include "app/engine/switch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/engine/bridge/controller.h"
#include "app/engine/bridge/proxies.h"
#include "app/engine/descriptor.h"
#include "app/engine/start.h"
#include "app/engine/stop.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/runtime/runtime_settings.h"

namespace velmoran::app::engine {

// The running record and the descriptor change only after the controller has accepted the reload.
// After a refusal config.yaml already holds the new text, while the record still describes the
// earlier configuration.
[[nodiscard]] Result<> hot_reload_core(const std::shared_ptr<CoreManager>& manager, const std::string& config,
                                       std::optional<RunningConfig> value) {
  auto endpoint = controller_endpoint_snapshot(manager);
  if (!endpoint) return fail(texts::controller_unavailable());
  const auto path = manager->runtime_dir / "config.yaml";
  if (auto written = core::fs::write_file_atomic(path, config); !written)
    return fail(texts::write_config(written.error().to_string()));
  // The request names the file instead of carrying its text, so the write above must have
  // succeeded.
  const nlohmann::ordered_json body = {{"path", path.string()}, {"payload", ""}};
  bridge::ControllerClient client;
  client.overall_limit = std::chrono::seconds(60);
  auto reply = bridge::send_controller_request(
      bridge::controller_url_request(client, *endpoint, "PUT", "/configs?force=true"), body.dump());
  if (!reply) {
    // An HTTP refusal can arrive as an error with a status or as a reply above 299; both give the
    // same message. An error without a status is reported by its description.
    if (reply.error().status) return fail(texts::reload_http(*reply.error().status));
    return fail(texts::reload_failed(reply.error().description));
  }
  if (reply->status > 299) return fail(texts::reload_http(reply->status));
  // Without a value, the earlier profile, mode and ports are carried over and only the text is
  // new.
  if (!value) {
    const auto before = manager->running();
    value = before ? before->value : RunningConfig{};
  }
  record_running_config(*manager, config, std::move(*value));
  persist_core_descriptor(*manager);
  return {};
}

void persist_core_descriptor(CoreManager& manager) {
  // The state is tested by the predicate on the cell, so an engine that is not Running gets no
  // descriptor from here. A failure is only logged, since the reload itself has already succeeded.
  auto w =
      persist_descriptor_if(manager, [](const StatusCell& c) { return c.status.state == CoreStatus::State::Running; });
  if (!w) platform::log::warn("could not persist updated core descriptor: {}", localized(w.error()));
}

[[nodiscard]] Result<> restart_core_for_switch(EngineHost& host, const core::StoreSchema* after,
                                               state::RestartFlags& flags) {
  // The flags tell the caller how far a failed restart came: attempted without previous_stopped
  // means the old engine's exit was not verified.
  flags.attempted = true;
  if (!stop_core(*current_manager(host))) return fail(texts::previous_did_not_exit());
  flags.previous_stopped = true;
  std::optional<core::StoreSchema> doc;
  // ensure_core works on a copy, so anything it notes in the document leaves `after` unchanged.
  if (after) doc = core::clone_store_schema(*after);
  if (auto started = ensure_core(host, doc ? &*doc : nullptr); !started)
    return fail(std::move(started.error().message));
  // start_core returns once spawn has taken over, so a successful start alone does not yet mean a
  // running engine.
  return wait_core_started(host);
}

state::OutboundResult outbound_check_after_switch(const std::shared_ptr<CoreManager>& manager, bool wanted) {
  using state::OutboundResult;
  if (!wanted) return OutboundResult::Untested;
  auto endpoint = controller_endpoint_snapshot(manager);
  if (!endpoint) return OutboundResult::Untested;
  auto as_result = [](bridge::OutboundCheck c) {
    switch (c) {
      case bridge::OutboundCheck::Passed: return OutboundResult::Answered;
      case bridge::OutboundCheck::Failed: return OutboundResult::Failed;
      default: return OutboundResult::Untested;
    }
  };
  // The second address is asked only after a failure, so one unreachable probe does not condemn
  // the switch: Failed then Passed gives Answered, while an Untested first result is returned at
  // once.
  const auto first = as_result(bridge::test_outbound_delay(*endpoint, kOutboundProbeUrls[0]));
  if (first != OutboundResult::Failed) return first;
  return as_result(bridge::test_outbound_delay(*endpoint, kOutboundProbeUrls[1]));
}

// engine_state() casts by number, so a change that shifts one of these values in only one of the
// enums must stop the build.
static_assert(static_cast<int>(state::EngineRun::Crashed) == static_cast<int>(CoreStatus::State::Crashed) &&
              static_cast<int>(state::EngineRun::Running) == static_cast<int>(CoreStatus::State::Running) &&
              static_cast<int>(state::EngineRun::Starting) == static_cast<int>(CoreStatus::State::Starting));
state::EngineRun EngineChangeSide::engine_state() {
  return static_cast<state::EngineRun>(core_manager_status(current_manager(host_)).state);
}

bool EngineChangeSide::controller_endpoint() {
  return controller_endpoint_snapshot(current_manager(host_)).has_value();
}

std::optional<std::string> EngineChangeSide::previous_config() {
  rendered_.reset();
  const auto now = current_manager(host_)->running();
  // Without a recorded text there is nothing to return to, and an older snapshot is dropped so
  // that hot_reload cannot match it.
  if (now && now->text)
    previous_ = Pending{*now->text, now->value};
  else
    previous_.reset();
  return previous_ ? std::optional(previous_->text) : std::nullopt;
}

state::OutboundResult EngineChangeSide::outbound_check(bool wanted) {
  return outbound_check_after_switch(current_manager(host_), wanted);
}

Result<std::string> EngineChangeSide::render_for_change(core::StoreSchema& after, bool overrides_allowed,
                                                        std::vector<std::string>& noted) {
  auto config = apply_overrides_for_start(after, overrides_allowed, host_.renderer(), &noted);
  if (!config) return fail(config.error());
  auto endpoint = controller_endpoint_snapshot(current_manager(host_));
  // The current controller's port and secret are kept, so the engine stays reachable at the same
  // endpoint after a hot reload. A full start replaces both in its own copy of the settings.
  auto settings = build_runtime_settings(after.engine, endpoint ? endpoint->port : 0,
                                         endpoint ? endpoint->secret : std::string(), *host_.supervisor_env().clock);
  // build_runtime_settings does not set the mode; it has to be in place before running_value_for
  // copies it into the record.
  settings.mode = routing_mode_cell(host_).mode();
  auto written = core::runtime::apply_runtime_settings(*config, settings);
  if (!written) return fail(written.error());
  rendered_ = Pending{*written, running_value_for(after, settings)};
  return std::move(*written);
}

Result<void> EngineChangeSide::hot_reload(const std::string& config) {
  std::optional<RunningConfig> value;
  // The text identifies the configuration: a new render brings its own record, and going back to
  // the text from previous_config() restores the old one. Any other text passes no value, and
  // hot_reload_core keeps the current one.
  if (rendered_ && rendered_->text == config)
    value = rendered_->value;
  else if (previous_ && previous_->text == config)
    value = previous_->value;
  return hot_reload_core(current_manager(host_), config, std::move(value));
}

// The mode stays locked for as long as the caller keeps the returned object; the mutex is
// recursive, so the same thread may lock it again meanwhile.
std::unique_lock<std::recursive_mutex> EngineChangeSide::lock_routing_mode() { return routing_mode_cell(host_).hold(); }

Result<void> EngineChangeSide::restart_for_switch(const core::StoreSchema* after, state::RestartFlags& flags) {
  return restart_core_for_switch(host_, after, flags);
}

bool EngineChangeSide::stop_engine() { return stop_core(*current_manager(host_)); }

}  // namespace velmoran::app::engine
