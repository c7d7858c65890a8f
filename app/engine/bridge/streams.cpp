#include "app/engine/bridge/streams.h"

#include <fmt/format.h>

#include <exception>

#include "app/engine/bridge/websocket_client.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::bridge {

std::shared_ptr<StreamHandle> stream_registry_insert(StreamRegistry& registry, std::string_view name,
                                                     std::shared_ptr<StreamHandle> handle) {
  auto [it, inserted] = registry.handles.try_emplace(std::string(name), handle);
  if (inserted) return nullptr;
  std::swap(it->second, handle);
  return handle;
}

std::shared_ptr<StreamHandle> replace_stream_handle(StreamRegistry& registry, std::string_view name,
                                                    platform::Clock& clock) {
  auto handle = std::make_shared<StreamHandle>(clock.monotonic());
  std::lock_guard lock(registry.mu);
  if (const auto it = registry.handles.find(std::string(name)); it != registry.handles.end())
    it->second->running.store(false);
  stream_registry_insert(registry, name, handle);
  return handle;
}

void start_stream_thread(std::string_view name, const std::shared_ptr<StreamHandle>& handle, StreamReader reader) {
  try {
    const bool started = platform::background_threads().spawn(
        [reader = std::move(reader), handle](std::stop_token stop) { reader(handle, stop); });
    if (!started) handle->running.store(false);  // the process is ending
  } catch (const std::exception& e) {
    handle->running.store(false);
    platform::log::error("stream {}: reader thread not started: {}", name, e.what());
  }
}

std::shared_ptr<StreamHandle> start_named_stream(StreamRegistry& registry, std::string_view name, StreamReader reader,
                                                 platform::Clock& clock) {
  auto handle = replace_stream_handle(registry, name, clock);
  start_stream_thread(name, handle, std::move(reader));
  return handle;
}

bool stream_is_current(StreamRegistry& registry, std::string_view name, const std::shared_ptr<StreamHandle>& handle) {
  std::lock_guard lock(registry.mu);
  const auto it = registry.handles.find(std::string(name));
  return it != registry.handles.end() && it->second == handle && handle->running.load();
}

void stop_named_stream(StreamRegistry& registry, std::string_view name) {
  std::lock_guard lock(registry.mu);
  if (const auto it = registry.handles.find(std::string(name)); it != registry.handles.end())
    it->second->running.store(false);
}

void stream_hub_remove(Streams& streams, std::string_view name) {
  {
    std::lock_guard lock(streams.hub.mu);
    if (const auto it = streams.hub.topics.find(std::string(name)); it != streams.hub.topics.end())
      streams.hub.topics.erase(it);
  }
  stop_named_stream(streams.registry, name);
}

std::optional<StreamDuration> stream_silence(StreamRegistry& registry, std::string_view name, platform::Clock& clock) {
  std::lock_guard lock(registry.mu);
  const auto it = registry.handles.find(std::string(name));
  if (it == registry.handles.end()) return std::nullopt;
  const StreamDuration now = clock.monotonic();
  const StreamDuration last = it->second->last_activity();
  return now > last ? now - last : StreamDuration::zero();
}

namespace {

void call_hook(const std::function<void()>& hook, const StreamHandle& handle) {
  if (hook && handle.running.load()) hook();
}

void deliver(const StreamFrameHandler& on_frame, std::optional<std::string_view> frame) {
  try {
    on_frame(frame);
  } catch (...) {
    // A frame the feed cannot handle is dropped; the stream goes on.
  }
}

}  // namespace

void run_stream_reader(const std::string& url, const std::shared_ptr<StreamHandle>& handle, const StreamParams& params,
                       const StreamFrameHandler& on_frame, const StreamHooks& hooks, platform::Clock& clock,
                       std::stop_token stop) {
  StreamHandle& h = *handle;
  const auto live = [&h, &stop] { return h.running.load() && !stop.stop_requested(); };
  while (live()) {
    auto opened = WebSocketConnection::open(url, kStreamConnectLimit, live);
    if (!opened) {
      if (!live()) break;
      call_hook(hooks.connect_failed, h);
      clock.sleep_for(kStreamRetryAfterConnectFailure, stop);
      continue;
    }
    WebSocketConnection& ws = **opened;
    if (!live()) {
      ws.close();
      break;
    }
    call_hook(hooks.connected, h);
    StreamDuration last_text = clock.monotonic();
    for (;;) {
      if (!live()) {
        ws.close();
        return;
      }
      const auto message = ws.read(params.receive_timeout, live);
      if (!live()) continue;  // a read cut short by the stop: the loop ends above
      using Kind = WebSocketConnection::ReadKind;
      if (message.kind == Kind::text) {
        last_text = clock.monotonic();
        if (params.refreshes_activity) h.touch(last_text);
        deliver(on_frame, std::string_view(message.text));
        continue;
      }
      if (message.kind == Kind::binary) continue;
      if (message.kind == Kind::timeout) {
        deliver(on_frame, std::nullopt);
        if (params.silence_limit && clock.monotonic() - last_text > *params.silence_limit) break;
        continue;
      }
      break;  // closed or failed
    }
    ws.close();
    call_hook(hooks.lost, h);
    clock.sleep_for(kStreamRetryAfterLoss, stop);
  }
}

}  // namespace velmoran::app::bridge
