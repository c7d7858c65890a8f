#include "app/engine/link/link.h"

#include <exception>

#include "app/engine/bridge/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_scope.h"

namespace velmoran::app::link {

ControllerLink::ControllerLink(Context ctx)
    : ctx_(std::move(ctx)),
      engine_(ctx_.app),
      streams_(ctx_, threads_),
      selection_(ctx_, threads_),
      delays_(ctx_, selection_),
      fanout_(ctx_, threads_, streams_) {}

ControllerLink::~ControllerLink() {
  streams_.stop_all();
  threads_.stop_and_wait();
}

std::optional<ControllerEndpoint> LinkEngine::endpoint() const {
  return engine::controller_endpoint_snapshot(app_.core_manager());
}

Result<ControllerEndpoint> LinkEngine::require_endpoint() const {
  return bridge::require_controller_endpoint(endpoint());
}

std::optional<ControllerEndpoint> LinkEngine::stream_endpoint() const {
  auto endpoint = this->endpoint();
  // A pid alone may have been reused since the engine became ready: its start time and executable
  // must still be the engine's before the secret goes to whatever listens on the port.
  if (!endpoint || !endpoint->owner || !platform::process_is(*endpoint->owner)) return std::nullopt;
  return endpoint;
}

bool LinkThreads::spawn(std::function<void(std::stop_token)> body) {
  try {
    return scope_.spawn([body = std::move(body)](std::stop_token stop) {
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

}  // namespace velmoran::app::link
