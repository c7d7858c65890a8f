#include "app/engine/link/link.h"

#include <exception>

#include "app/engine/bridge/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_scope.h"

namespace velmoran::app::link {

LinkState::LinkState(bridge::ConnectionProcessResolver resolver, platform::Clock& clock)
    : process_cache(std::move(resolver), clock) {}

ControllerLink::ControllerLink(Context ctx) : ctx_(ctx), feeds_(ctx.clock) {}

ControllerLink::~ControllerLink() {
  stop_.request_stop();
  {
    std::lock_guard lock(ctx_.state.streams.registry.mu);
    for (auto& [name, handle] : ctx_.state.streams.registry.handles) handle->stop();
  }
  threads_.stop_and_wait();
}

bool ControllerLink::spawn(std::function<void(std::stop_token)> body) {
  try {
    return threads_.spawn([body = std::move(body)](std::stop_token stop) {
      try {
        body(stop);
      } catch (const std::exception& e) {
        platform::log::error("controller link thread ended by an error: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    platform::log::error("controller link thread not started: {}", e.what());
    return false;
  }
}

void ControllerLink::start_reader(
    std::string_view name, const std::shared_ptr<bridge::StreamHandle>& handle,
    std::function<void(const std::shared_ptr<bridge::StreamHandle>&, std::stop_token)> reader) {
  if (!spawn([handle, reader = std::move(reader)](std::stop_token stop) { reader(handle, stop); })) {
    handle->stop();  // its silence grows: a watchdog retries
    platform::log::warn("stream {}: reader not started", name);
  }
}

std::optional<ControllerEndpoint> ControllerLink::endpoint() {
  return engine::controller_endpoint_snapshot(ctx_.app.core_manager());
}

Result<ControllerEndpoint> ControllerLink::require_endpoint() {
  return bridge::require_controller_endpoint(endpoint());
}

std::optional<ControllerEndpoint> ControllerLink::stream_endpoint() {
  auto endpoint = this->endpoint();
  // A pid alone may have been reused since the engine became ready: its start time and executable
  // must still be the engine's before the secret goes to whatever listens on the port.
  if (!endpoint || !endpoint->owner || !platform::process_is(*endpoint->owner)) return std::nullopt;
  return endpoint;
}

}  // namespace velmoran::app::link
