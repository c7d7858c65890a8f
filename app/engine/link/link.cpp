#include "app/engine/link/link.h"

#include <exception>

#include "app/engine/bridge/texts.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/language/message_language.h"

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
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    ++running_;
  }
  const auto done = [this] {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  };
  bool started = false;
  try {
    started = platform::background_threads().spawn([this, body = std::move(body), done](std::stop_token group) {
      // Either stop ends the thread's waits: the process's at exit, the link's when it goes.
      std::stop_source own;
      std::stop_callback by_group(group, [&own] { own.request_stop(); });
      std::stop_callback by_link(stop_.get_token(), [&own] { own.request_stop(); });
      try {
        body(own.get_token());
      } catch (const std::exception& e) {
        platform::log::error("controller link thread ended by an error: {}", e.what());
      }
      done();
    });
  } catch (const std::exception& e) {
    platform::log::error("controller link thread not started: {}", e.what());
  }
  if (!started) done();
  return started;
}

void LinkThreads::stop_and_wait() {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace velmoran::app::link
