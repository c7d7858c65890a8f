#include "app/engine/bridge/streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "app/engine/bridge/websocket_client.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"

namespace velmoran::app::bridge {

StreamTarget stream_target(const StreamSpec& spec, const ControllerEndpoint& endpoint) {
  StreamTarget target{controller_stream_url(endpoint, spec.path), spec.params};
  target.params.holder = endpoint.owner;
  return target;
}

std::shared_ptr<StreamHandle> stream_registry_insert(StreamRegistry& registry, std::string_view name,
                                                     std::shared_ptr<StreamHandle> handle) {
  auto [it, inserted] = registry.handles.try_emplace(std::string(name), handle);
  if (inserted) return nullptr;
  std::swap(it->second, handle);
  return handle;
}

void register_stream_handle(StreamRegistry& registry, std::string_view name, std::shared_ptr<StreamHandle> handle) {
  std::shared_ptr<StreamHandle> replaced;  // released after the lock
  std::lock_guard lock(registry.mu);
  if (const auto it = registry.handles.find(std::string(name)); it != registry.handles.end()) it->second->stop();
  replaced = stream_registry_insert(registry, name, std::move(handle));
}

std::shared_ptr<StreamHandle> replace_stream_handle(StreamRegistry& registry, std::string_view name,
                                                    platform::Clock& clock) {
  auto handle = std::make_shared<StreamHandle>(clock.monotonic());
  register_stream_handle(registry, name, handle);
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
    // The URL carries the secret: it goes only to the engine process shown to hold the port.
    if (!holder_still_there(params.holder)) {
      call_hook(hooks.connect_failed, h);
      clock.sleep_for(kStreamRetryAfterConnectFailure, stop);
      continue;
    }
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

// ---- one upstream per feed ----

// One subscriber of a feed. Its stop callback is made after it joined and destroyed only outside
// the feeds' lock: the callback takes that lock, and a callback running on another thread is
// waited for by the destructor.
struct StreamFeeds::Subscriber {
  std::string name;
  std::shared_ptr<StreamHandle> handle;
  StreamFrameHandler on_frame;
  std::function<void()> lost;
  // Frames reach one subscriber one at a time, also while it moves to a fresh upstream.
  std::mutex deliver_mu;
  bool got_text = false;  // under `deliver_mu`: a text frame reached it (the kept one is then older)
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};
using FeedSubscriber = StreamFeeds::Subscriber;
using SubscriberPtr = std::shared_ptr<FeedSubscriber>;
using Subscribers = std::vector<SubscriberPtr>;

struct StreamFeeds::Feed {
  std::string url;
  StreamParams params;
  std::shared_ptr<StreamHandle> upstream;
  StreamDuration last_text{};  // when it was opened, then its last text frame
  Subscribers subscribers;     // under the feeds' lock
  // With `keeps_latest`, under the feeds' lock: the last text frame and when it came. A joining
  // subscriber shares it while it starts from it; the reader rewrites it in place when nobody does.
  std::shared_ptr<std::string> latest;
  StreamDuration latest_at{};
};

struct StreamFeeds::Shared {
  explicit Shared(platform::Clock& c) : clock(c) {}
  platform::Clock& clock;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Feed>, std::less<>> feeds;
  std::atomic<std::uint64_t> opened{0};
};

namespace {

using Feed = StreamFeeds::Feed;
using Shared = StreamFeeds::Shared;

bool any_running(const Subscribers& subscribers) {
  for (const auto& s : subscribers)
    if (s->handle->running()) return true;
  return false;
}

// A subscriber's handle was stopped: the last one leaving closes the upstream.
void leave_feed(const std::weak_ptr<Shared>& weak, const std::string& url_ref) {
  const auto shared = weak.lock();
  if (!shared) return;
  const std::string url = url_ref;
  std::shared_ptr<Feed> closed;  // released after the lock
  std::lock_guard lock(shared->mu);
  const auto it = shared->feeds.find(url);
  if (it == shared->feeds.end() || any_running(it->second->subscribers)) return;
  closed = it->second;
  shared->feeds.erase(it);
  closed->upstream->stop();
}

void deliver_to(FeedSubscriber& s, std::optional<std::string_view> frame, bool only_first = false) {
  std::lock_guard lock(s.deliver_mu);
  if (!s.handle->running()) return;
  if (frame) {
    if (only_first && s.got_text) return;  // a newer frame came first
    s.got_text = true;
  }
  try {
    s.on_frame(frame);
  } catch (...) {
    // A frame this subscriber cannot handle is dropped; the feed goes on.
  }
}

void run_feed(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Feed>& feed, std::stop_token stop) {
  // Reused from frame to frame: a frame costs no allocation for the fan-out.
  Subscribers live;
  Subscribers gone;
  const auto take_live = [&] {
    live.clear();
    {
      std::lock_guard lock(shared->mu);
      auto& subscribers = feed->subscribers;
      for (auto& s : subscribers) (s->handle->running() ? live : gone).push_back(s);
      if (!gone.empty())
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                         [](const SubscriberPtr& s) { return !s->handle->running(); }),
                          subscribers.end());
    }
    gone.clear();  // their stop callbacks go outside the lock
  };
  StreamHooks hooks;
  hooks.lost = [&] {
    take_live();
    for (const auto& s : live)
      if (s->lost && s->handle->running()) s->lost();
    live.clear();
  };
  // The upstream handle refreshes its own activity; each subscriber's is refreshed here.
  StreamParams params = feed->params;
  run_stream_reader(
      feed->url, feed->upstream, params,
      [&](std::optional<std::string_view> frame) {
        if (frame) {
          const auto now = shared->clock.monotonic();
          {
            std::lock_guard lock(shared->mu);
            feed->last_text = now;
            if (feed->params.keeps_latest) {
              // One holder, read under the lock: no joiner reads it any more (the fence orders
              // their reads before this write), so its buffer is reused.
              if (feed->latest && feed->latest.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);
                feed->latest->assign(*frame);
              } else {
                feed->latest = std::make_shared<std::string>(*frame);
              }
              feed->latest_at = now;
            }
          }
          take_live();
          for (const auto& s : live) {
            if (feed->params.refreshes_activity && s->handle->running()) s->handle->touch(now);
            deliver_to(*s, frame);
          }
        } else {
          take_live();
          for (const auto& s : live) deliver_to(*s, frame);
        }
        live.clear();
      },
      hooks, shared->clock, stop);
  Subscribers left;  // released after the lock
  std::lock_guard lock(shared->mu);
  if (const auto it = shared->feeds.find(feed->url); it != shared->feeds.end() && it->second == feed)
    shared->feeds.erase(it);
  left.swap(feed->subscribers);
}

}  // namespace

StreamFeeds::StreamFeeds(platform::Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

StreamFeeds::~StreamFeeds() {
  std::map<std::string, std::shared_ptr<Feed>, std::less<>> feeds;  // released after the lock
  std::lock_guard lock(shared_->mu);
  for (auto& [url, feed] : shared_->feeds) feed->upstream->stop();
  feeds.swap(shared_->feeds);
}

bool StreamFeeds::join(std::string_view name, const std::string& url, const StreamParams& params,
                       const std::shared_ptr<StreamHandle>& handle, StreamFrameHandler on_frame, const Spawn& spawn,
                       std::function<void()> lost) {
  auto subscriber = std::make_shared<FeedSubscriber>();
  subscriber->name = std::string(name);
  subscriber->handle = handle;
  subscriber->on_frame = std::move(on_frame);
  subscriber->lost = std::move(lost);
  std::shared_ptr<Feed> fresh;
  std::shared_ptr<const std::string> latest;  // the kept frame this subscriber starts from
  // Released after the lock: the earlier subscriber of the name, the feeds it left empty, the
  // silent upstream replaced.
  Subscribers replaced;
  std::vector<std::shared_ptr<Feed>> closed;
  {
    std::lock_guard lock(shared_->mu);
    for (auto it = shared_->feeds.begin(); it != shared_->feeds.end();) {
      auto& subscribers = it->second->subscribers;
      for (auto s = subscribers.begin(); s != subscribers.end();) {
        if ((*s)->name == name) {
          replaced.push_back(std::move(*s));
          s = subscribers.erase(s);
        } else {
          ++s;
        }
      }
      if (it->first != url && !any_running(subscribers)) {
        it->second->upstream->stop();
        closed.push_back(std::move(it->second));
        it = shared_->feeds.erase(it);
      } else {
        ++it;
      }
    }
    const auto now = shared_->clock.monotonic();
    auto& slot = shared_->feeds[url];
    const bool silent = slot && params.silence_limit && now - slot->last_text >= *params.silence_limit;
    if (slot && slot->upstream->running() && !silent) {
      slot->subscribers.push_back(subscriber);
      if (params.starts_from_latest && slot->latest && now - slot->latest_at <= kLatestFrameAge) latest = slot->latest;
    } else {
      fresh = std::make_shared<Feed>();
      fresh->url = url;
      fresh->params = params;
      fresh->upstream = std::make_shared<StreamHandle>(now);
      fresh->last_text = now;
      if (slot) {
        // The silent upstream goes; whoever still reads it moves to the fresh one.
        for (auto& s : slot->subscribers)
          if (s->handle->running()) fresh->subscribers.push_back(s);
        slot->upstream->stop();
        closed.push_back(std::move(slot));
      }
      fresh->subscribers.push_back(subscriber);
      slot = fresh;
      ++shared_->opened;
    }
  }
  // The leave, once this subscriber is listed (a handle stopped meanwhile leaves at once).
  subscriber->on_stop.emplace(handle->stop_token(), std::function<void()>([weak = std::weak_ptr<Shared>(shared_), url] {
                                leave_feed(weak, url);
                              }));
  if (latest) {
    try {
      spawn([subscriber, latest](std::stop_token) { deliver_to(*subscriber, *latest, true); });
    } catch (const std::exception& e) {
      // It starts from the next frame instead.
      platform::log::warn("feed {}: latest frame not handed over: {}", name, e.what());
    }
  }
  if (!fresh) return false;
  bool started = false;
  try {
    started = spawn([shared = shared_, fresh](std::stop_token stop) { run_feed(shared, fresh, stop); });
  } catch (const std::exception& e) {
    platform::log::error("feed {}: reader thread not started: {}", name, e.what());
  }
  if (started) return true;
  Subscribers stranded;
  {
    std::lock_guard lock(shared_->mu);
    if (const auto it = shared_->feeds.find(url); it != shared_->feeds.end() && it->second == fresh)
      shared_->feeds.erase(it);
    stranded = fresh->subscribers;
  }
  fresh->upstream->stop();
  for (const auto& s : stranded) s->handle->stop();  // their silence grows: a watchdog retries
  return true;
}

std::size_t StreamFeeds::open_upstreams() {
  std::lock_guard lock(shared_->mu);
  std::size_t n = 0;
  for (const auto& [url, feed] : shared_->feeds)
    if (feed->upstream->running()) ++n;
  return n;
}

std::uint64_t StreamFeeds::upstreams_opened() const { return shared_->opened.load(); }

}  // namespace velmoran::app::bridge
