#include "app/engine/link/link.h"

#include <exception>

#include "app/engine/bridge/texts.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/language/message_language.h"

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
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool ControllerLink::spawn(std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lock(threads_mu_);
    if (stop_.stop_requested()) return false;
    ++threads_;
  }
  const auto done = [this] {
    std::lock_guard lock(threads_mu_);
    if (--threads_ == 0) threads_cv_.notify_all();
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
