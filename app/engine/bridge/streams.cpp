#include "app/engine/bridge/streams.h"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <vector>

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
  if (const auto it = registry.handles.find(std::string(name)); it != registry.handles.end()) it->second->stop();
  stream_registry_insert(registry, name, handle);
  return handle;
}

void start_stream_thread(std::string_view name, const std::shared_ptr<StreamHandle>& handle, StreamReader reader) {
  try {
    const bool started = platform::background_threads().spawn(
        [reader = std::move(reader), handle](std::stop_token stop) { reader(handle, stop); });
    if (!started) handle->stop();  // the process is ending
  } catch (const std::exception& e) {
    handle->stop();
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
  return it != registry.handles.end() && it->second == handle && handle->running();
}

void stop_named_stream(StreamRegistry& registry, std::string_view name) {
  std::lock_guard lock(registry.mu);
  if (const auto it = registry.handles.find(std::string(name)); it != registry.handles.end()) it->second->stop();
}

void stream_hub_add_locked(StreamHub& hub, std::string_view topic, std::string_view subscriber,
                           const std::optional<std::string>& window) {
  hub.topics[std::string(topic)].insert(std::string(subscriber));
  if (window) hub.owners[std::string(subscriber)] = *window;
}

void stream_hub_add(StreamHub& hub, std::string_view topic, std::string_view subscriber,
                    const std::optional<std::string>& window) {
  std::lock_guard lock(hub.mu);
  stream_hub_add_locked(hub, topic, subscriber, window);
}

bool stream_hub_has(StreamHub& hub, std::string_view topic) {
  std::lock_guard lock(hub.mu);
  return hub.topics.contains(std::string(topic));
}

namespace {

constexpr std::string_view kConnectionsTopic = "connections";
constexpr std::string_view kProcessesTopic = "connection-processes";

bool listed_anywhere(const StreamHub& hub, const std::string& subscriber) {
  for (const auto& [topic, members] : hub.topics)
    if (members.contains(subscriber)) return true;
  return false;
}

}  // namespace

void stream_hub_remove_subscriber(Streams& streams, std::string_view topic, std::string_view subscriber) {
  std::lock_guard lock(streams.hub.mu);
  auto& topics = streams.hub.topics;
  const auto it = topics.find(std::string(topic));
  if (it == topics.end()) return;
  if (it->second.erase(std::string(subscriber)) == 0) return;
  if (!listed_anywhere(streams.hub, std::string(subscriber))) streams.hub.owners.erase(std::string(subscriber));
  if (!it->second.empty()) return;  // the others still want the stream
  topics.erase(it);
  if (topic == kConnectionsTopic) {
    if (const auto p = topics.find(std::string(kProcessesTopic)); p != topics.end()) {
      for (const auto& id : p->second)
        if (!listed_anywhere(streams.hub, id)) streams.hub.owners.erase(id);
      topics.erase(p);
    }
  }
  stop_named_stream(streams.registry, topic);
}

WindowDrop stream_hub_drop_window(Streams& streams, std::string_view window) {
  WindowDrop drop;
  std::lock_guard lock(streams.hub.mu);
  auto& hub = streams.hub;
  std::set<std::string> ids;
  for (auto it = hub.owners.begin(); it != hub.owners.end();) {
    if (it->second == window) {
      ids.insert(it->first);
      it = hub.owners.erase(it);
    } else {
      ++it;
    }
  }
  if (ids.empty()) return drop;
  drop.dropped = ids.size();
  const bool had_processes = hub.topics.contains(std::string(kProcessesTopic));
  std::vector<std::string> emptied;
  for (auto it = hub.topics.begin(); it != hub.topics.end();) {
    for (const auto& id : ids) it->second.erase(id);
    if (it->second.empty()) {
      emptied.push_back(it->first);
      it = hub.topics.erase(it);
    } else {
      ++it;
    }
  }
  if (!hub.topics.contains(std::string(kConnectionsTopic))) {
    if (const auto p = hub.topics.find(std::string(kProcessesTopic)); p != hub.topics.end()) {
      emptied.push_back(p->first);
      hub.topics.erase(p);
    }
  }
  drop.processes_gone = had_processes && !hub.topics.contains(std::string(kProcessesTopic)) &&
                        hub.topics.contains(std::string(kConnectionsTopic));
  for (const auto& topic : emptied)
    if (topic != kProcessesTopic) stop_named_stream(streams.registry, topic);
  return drop;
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
  if (hook && handle.running()) hook();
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
                       std::stop_token thread_stop) {
  StreamHandle& h = *handle;
  // One token for every wait: the thread's stop or the handle's. The waits then sleep until a
  // message, their deadline or the stop, and never wake just to look at the flag.
  std::stop_source either;
  std::stop_callback on_thread_stop(thread_stop, [&either] { either.request_stop(); });
  std::stop_callback on_handle_stop(h.stop_token(), [&either] { either.request_stop(); });
  const std::stop_token stop = either.get_token();
  const auto live = [&h, &stop] { return h.running() && !stop.stop_requested(); };
  while (live()) {
    auto opened = WebSocketConnection::open(url, kStreamConnectLimit, {}, stop);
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
      const bool quiet = !params.silence_limit && hooks.tick_wanted && !hooks.tick_wanted();
      const auto message = ws.read(quiet ? kQuietReceiveLimit : params.receive_timeout, {}, stop);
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
