// The starters of the engine-bound and UI streams, their readers and the two watchdogs.
#include <chrono>
#include <nlohmann/json.hpp>

#include "app/engine/bridge/stats.h"
#include "app/engine/bridge/texts.h"
#include "app/engine/link/streams.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/language/result.h"
#include "app/platform/log/log.h"
#include "core/notices/publish.h"
#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::app::link {

using namespace std::chrono_literals;
using State = engine::CoreStatus::State;
using bridge::StreamHandle;
using HandlePtr = std::shared_ptr<StreamHandle>;

namespace {

// A watchdog looks every 5 s, so a silence is noticed at the first pass after its limit: a
// status-menu feed that stops sending is restarted after 12 to about 17 s, a page feed after 15 to
// about 20 s.
constexpr auto kWatchdogPeriod = 5s;
constexpr auto kTraySilence = 12s;
constexpr auto kPageSilence = 15s;
// A batch of log entries goes to the UI at 20 entries or 300 ms after the last send, whichever
// comes first, so a burst of log lines does not become one event per line.
constexpr auto kLogBatchSpacing = 300ms;
constexpr std::size_t kLogBatchSize = 20;
// Publishing and resolving the notice must use this same source: the success after a failure finds
// the notice by it.
constexpr std::string_view kStatsSaveSource = "traffic-stats-save";

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which becomes 0.
  return ms < 0 ? 0 : ms;
}

}  // namespace

// The context and the threads are kept by reference, and the readers and watchdogs capture `this`:
// the context must outlive this object, and its threads must have ended before it goes.
LinkStreams::LinkStreams(const LinkContext& ctx, LinkThreads& threads)
    : ctx_(ctx), engine_(ctx.app), threads_(threads), process_cache_(ctx.resolver, ctx.clock), feeds_(ctx.clock) {}

// Used by the log streams, which read an upstream of their own instead of joining a shared feed.
// The thread's closure shares ownership of the handle, so the handle stays valid for its reader
// even after a successor has taken its place in the registry.
void LinkStreams::start_reader(std::string_view name, const HandlePtr& handle,
                               std::function<void(const HandlePtr&, std::stop_token)> reader) {
  if (!threads_.spawn([handle, reader = std::move(reader)](std::stop_token stop) { reader(handle, stop); })) {
    handle->stop();  // its silence grows: a watchdog retries
    platform::log::warn("stream {}: reader not started", name);
  }
}

void LinkStreams::follow_engine() {
  // This also brings up the UI feeds: with an engine and an endpoint it ends in start_ui_streams,
  // which is how topics subscribed while no engine ran get their readers.
  start_tray_traffic_stream();
  start_stats_connections_stream();
  start_log_streams();
}

// Only tells the handles to stop: the entries stay registered and no reader is waited for here.
void LinkStreams::stop_all() {
  std::lock_guard lock(streams_.registry.mu);
  for (auto& [name, handle] : streams_.registry.handles)
    if (handle) handle->stop();
}

void LinkStreams::drop_topic(std::string_view topic) { bridge::stream_hub_remove(streams_, topic); }

std::size_t LinkStreams::subscriber_count(std::string_view topic) {
  std::lock_guard lock(streams_.hub.mu);
  const auto it = streams_.hub.topics.find(std::string(topic));
  return it == streams_.hub.topics.end() ? 0 : it->second.size();
}

// Takes the registry lock itself. Its callers hold the log stream lock or the statistics stream
// lock, both of which come before it in the lock order.
bool LinkStreams::stream_running(std::string_view name) {
  std::lock_guard registry(streams_.registry.mu);
  const auto it = streams_.registry.handles.find(std::string(name));
  return it != streams_.registry.handles.end() && it->second->running();
}

// The answer can be out of date as soon as the lock is released. That is enough for deciding
// whether an event is worth sending, but not for starting a reader, which needs the hub lock held
// from the check to the start.
bool LinkStreams::hub_has(std::string_view topic) {
  auto& hub = streams_.hub;
  std::lock_guard lock(hub.mu);
  return hub.topics.contains(std::string(topic));
}

// ---- the status-menu speed ----

void LinkStreams::start_tray_traffic_stream() {
  const auto endpoint = engine_.stream_endpoint();
  // Without an endpoint the feed is taken down even if the engine is running, unlike the
  // statistics and log streams, which leave things as they are in that state.
  if (engine_.running() && endpoint) {
    const auto target = bridge::stream_target(bridge::kTrafficTrayStream, *endpoint);
    start_fed_stream(bridge::kTrafficTrayStream, target, [this](const HandlePtr&) -> bridge::StreamFrameHandler {
      return [this](std::optional<std::string_view> f) { on_tray_traffic_frame(f); };
    });
    // The exchange lets only the first start spawn the thread. The watchdog itself calls this
    // method to resubscribe, so without the flag each restart would add another watchdog.
    if (!tray_watchdog_started_.exchange(true))
      threads_.spawn([this](std::stop_token stop) { run_tray_watchdog(stop); });
    start_ui_streams();
    return;
  }
  bridge::stream_hub_remove(streams_, bridge::kTrafficTrayStream.name);
  // Old samples and the old speed must not stay visible once the feed has gone; the next engine
  // begins with an empty history.
  speed_history_.clear();
  ctx_.app.show_tray_speed("");
}

void LinkStreams::on_tray_traffic_frame(std::optional<std::string_view> frame) {
  // A call without a frame is a tick of the reader and carries no sample.
  if (!frame) return;
  // Comes before the parsing, so a traffic frame that cannot be read still releases the waiting
  // connection table. The page's table is therefore paced by this status-menu feed, not by the
  // page's own "traffic" stream.
  send_held_connections();
  const auto sample = bridge::parse_speed_sample(*frame);
  if (!sample) return;
  speed_history_.push(*sample);
  ctx_.app.show_tray_speed(bridge::speed_title(*sample));
}

void LinkStreams::run_tray_watchdog(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ctx_.clock.sleep_for(kWatchdogPeriod, stop);
    // The sleep can end because a stop was asked for; the second check keeps a pass from
    // restarting streams during shutdown.
    if (!stop.stop_requested()) tray_watchdog_pass();
  }
}

bool LinkStreams::tray_watchdog_pass() {
  if (!engine_.running()) return false;
  const auto silence = bridge::stream_silence(streams_.registry, bridge::kTrafficTrayStream.name, ctx_.clock);
  if (!silence) return false;
  // Cut down to whole seconds before the comparison: 11.9 s counts as 11 and is left alone, 12.0 s
  // triggers the restart.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*silence);
  if (seconds < kTraySilence) return false;
  platform::log::warn("tray watchdog: traffic-tray silent {}s, resubscribing", seconds.count());
  start_tray_traffic_stream();
  return true;
}

// ---- the UI feeds ----

void LinkStreams::start_ui_streams() {
  if (!engine_.running()) return;
  auto& streams = streams_;
  {
    // A first look only, to save the endpoint lookup when nobody is subscribed. The lock is let go
    // before the engine is asked, so each topic is checked again below.
    std::lock_guard lock(streams.hub.mu);
    if (streams.hub.topics.empty()) return;
  }
  const auto endpoint = engine_.stream_endpoint();
  if (!endpoint) return;
  ensure_page_watchdog();
  {
    const auto target = bridge::stream_target(bridge::kTrafficStream, *endpoint);
    // Held from the check until the new handle is registered. Otherwise an unsubscribe in between
    // could remove the topic and leave a reader running that nobody wants.
    std::lock_guard lock(streams.hub.mu);
    if (streams.hub.topics.contains("traffic")) start_page_traffic_reader(target);
  }
  {
    std::lock_guard lock(streams.hub.mu);
    if (streams.hub.topics.contains("connections"))
      start_page_connections_reader(*endpoint, streams.hub.topics.contains("connection-processes"));
  }
  // Called after the hub lock is released. It does nothing if the log cache stream already runs
  // for this endpoint, so a resubscribe of the page feeds does not disturb the logs.
  ensure_log_cache_stream(*endpoint);
}

void LinkStreams::ensure_page_watchdog() {
  if (!page_watchdog_started_.exchange(true)) threads_.spawn([this](std::stop_token stop) { run_page_watchdog(stop); });
}

void LinkStreams::start_fed_stream(const bridge::StreamSpec& spec, const bridge::StreamTarget& target,
                                   const std::function<bridge::StreamFrameHandler(const HandlePtr&)>& handler) {
  // Joined before it is registered: the upstream stays open across the restart of a stream.
  auto handle = std::make_shared<StreamHandle>(ctx_.clock.monotonic());
  // The handler is made from the handle before the join, so it can keep the handle from its first
  // frame on. Frames can arrive before the registration below; a handler that must not act twice,
  // like the statistics one, checks that its handle is the registered one.
  feeds_.join(spec.name, target.url, target.params, handle, handler(handle),
              [this](std::function<void(std::stop_token)> body) { return threads_.spawn(std::move(body)); });
  bridge::register_stream_handle(streams_.registry, spec.name, handle);
}

void LinkStreams::start_page_traffic_reader(const bridge::StreamTarget& target) {
  start_fed_stream(bridge::kTrafficStream, target, [this](const HandlePtr&) -> bridge::StreamFrameHandler {
    return [this](std::optional<std::string_view> frame) {
      if (!frame) return;
      // A frame that yields no payload is dropped without an event.
      if (auto payload = bridge::traffic_event_payload(*frame)) ctx_.events.emit(ipc::events::kTrafficData, *payload);
    };
  });
}

void LinkStreams::start_page_connections_reader(const ControllerEndpoint& endpoint, bool resolve_processes) {
  // Filled in by the handler factory below, which start_fed_stream calls before it returns; that
  // makes the capture by reference valid. The connections stream must be started first, because
  // the memory stream's handler copies this handle.
  HandlePtr connections;
  start_fed_stream(bridge::kConnectionsStream, bridge::stream_target(bridge::kConnectionsStream, endpoint),
                   [this, resolve_processes, &connections](const HandlePtr& h) {
                     connections = h;
                     return connections_frame_handler(h, resolve_processes);
                   });
  // mihomo's tables carry its memory only while /memory is read (sing-box's always do): a reader of
  // it lives as long as this connections reader, and ends at its first frame or time-out after it.
  const bool mihomo =
      ctx_.store.read([](const core::Store& doc) { return doc.schema.engine.engine == core::EngineKind::Mihomo; });
  // With another engine, a memory reader left from an earlier mihomo run is stopped here.
  if (!mihomo) {
    bridge::stop_named_stream(streams_.registry, bridge::kConnectionsMemoryStream.name);
    return;
  }
  start_fed_stream(bridge::kConnectionsMemoryStream, bridge::stream_target(bridge::kConnectionsMemoryStream, endpoint),
                   [connections](const HandlePtr& self) -> bridge::StreamFrameHandler {
                     // Its own handle is held weakly, so the handler does not keep alive the
                     // stream it belongs to. The connections handle is held strongly, so it can
                     // still be asked after it was replaced: once it has stopped, the next call
                     // here, with or without a frame, stops the memory stream.
                     return [connections, weak = std::weak_ptr<StreamHandle>(self)](std::optional<std::string_view>) {
                       if (connections && connections->running()) return;
                       if (const auto me = weak.lock()) me->stop();
                     };
                   });
}

Result<> LinkStreams::subscribe_traffic(std::string_view subscriber, const std::optional<std::string>& window) {
  auto& streams = streams_;
  bridge::stream_hub_add(streams.hub, "traffic", subscriber, window);
  // The topic is already in the hub when this fails. The next follow_engine with a running engine
  // and an endpoint reaches start_ui_streams, which finds the topic and starts its reader.
  if (const auto running = engine_.require_endpoint(); !running) return fail(running.error());
  ensure_page_watchdog();
  const auto endpoint = engine_.stream_endpoint();
  if (!endpoint) return {};  // the next endpoint starts it
  const auto target = bridge::stream_target(bridge::kTrafficStream, *endpoint);
  std::lock_guard lock(streams.hub.mu);
  // An unsubscribe that came in between: nothing starts.
  if (!streams.hub.topics.contains("traffic")) return {};
  start_page_traffic_reader(target);
  return {};
}

Result<> LinkStreams::subscribe_connections(std::string_view subscriber, bool include_processes,
                                            const std::optional<std::string>& window) {
  auto& streams = streams_;
  {
    // Both topics are added under one lock, so that no other start of the reader sees
    // "connections" without the wish for processes that belongs to it.
    std::lock_guard lock(streams.hub.mu);
    bridge::stream_hub_add_locked(streams.hub, "connections", subscriber, window);
    if (include_processes) bridge::stream_hub_add_locked(streams.hub, "connection-processes", subscriber, window);
  }
  if (const auto running = engine_.require_endpoint(); !running) return fail(running.error());
  ensure_page_watchdog();
  const auto endpoint = engine_.stream_endpoint();
  if (!endpoint) return {};  // the next endpoint starts it
  std::lock_guard lock(streams.hub.mu);
  if (!streams.hub.topics.contains("connections")) return {};
  // One subscriber that wants processes makes the stream resolve them for all.
  start_page_connections_reader(*endpoint, streams.hub.topics.contains("connection-processes"));
  return {};
}

void LinkStreams::unsubscribe(std::string_view topic, std::string_view subscriber) {
  bridge::stream_hub_remove_subscriber(streams_, topic, subscriber);
}

void LinkStreams::drop_window_subscribers(std::string_view window) {
  const auto drop = bridge::stream_hub_drop_window(streams_, window);
  if (drop.dropped == 0) return;
  platform::log::info("window {}: {} stream subscriber(s) of its old page dropped", window, drop.dropped);
  // Without this return every reload of a window would restart the connections reader. It is
  // needed only when the last subscriber that wanted processes has gone, since the lookup choice
  // is fixed when a reader is made.
  if (!drop.processes_gone) return;
  // The remaining connection subscribers did not ask for processes: stop the lookups.
  const auto endpoint = engine_.stream_endpoint();
  if (!endpoint || !engine_.running()) return;
  std::lock_guard lock(streams_.hub.mu);
  // Both topics are read afresh under the lock: since the drop, the reloaded page may have
  // subscribed again, with processes or without.
  if (streams_.hub.topics.contains("connections"))
    start_page_connections_reader(*endpoint, streams_.hub.topics.contains("connection-processes"));
}

void LinkStreams::run_page_watchdog(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ctx_.clock.sleep_for(kWatchdogPeriod, stop);
    if (!stop.stop_requested()) page_watchdog_pass();
  }
}

bool LinkStreams::page_watchdog_pass() {
  if (!engine_.running()) return false;
  auto& streams = streams_;
  bool resubscribe = false;
  {
    std::lock_guard lock(streams.hub.mu);
    for (const auto* name : {"traffic", "connections"}) {
      // A topic without subscribers has no reader to expect frames from, so its silence means
      // nothing.
      if (!streams.hub.topics.contains(name)) continue;
      const auto silence = bridge::stream_silence(streams.registry, name, ctx_.clock);
      if (silence && std::chrono::duration_cast<std::chrono::seconds>(*silence) >= kPageSilence) {
        // One silent topic is enough, because start_ui_streams restarts both. It takes the hub
        // lock itself, so it is called only after this block has released it.
        resubscribe = true;
        break;
      }
    }
  }
  if (!resubscribe) return false;
  platform::log::warn("page watchdog: traffic/connections silent >={}s, resubscribing", kPageSilence.count());
  start_ui_streams();
  return true;
}

bridge::StreamFrameHandler LinkStreams::connections_frame_handler(const HandlePtr& handle, bool resolve_processes) {
  // The null pointer is the switch: emit_connections_table builds the rows without process lookups
  // when it gets no cache.
  bridge::ConnectionProcessCache* cache = resolve_processes ? &process_cache_ : nullptr;
  // Each reader starts with a whole table; later ones go out as what changed (the pacer sends one
  // table at a time, so `sent` is never used by two at once).
  auto sent = std::make_shared<bridge::ConnectionRowsSent>();
  // The result tells the pacer whether the table really went out.
  auto reader = table_pacer_.reader([this, handle, cache, sent](std::string_view table) {
    return emit_connections_table(handle, cache, *sent, table);
  });
  return [this, reader](std::optional<std::string_view> frame) {
    // Nothing is emitted directly here. The pacer decides when the table goes out, and that can be
    // on the thread of the traffic feed.
    if (frame) table_pacer_.on_table(reader, *frame, ctx_.clock.monotonic());
  };
}

void LinkStreams::send_held_connections() { table_pacer_.on_traffic(ctx_.clock.monotonic()); }

bool LinkStreams::emit_connections_table(const HandlePtr& handle, bridge::ConnectionProcessCache* cache,
                                         bridge::ConnectionRowsSent& sent, std::string_view frame) {
  std::optional<std::string> payload;
  const std::int64_t now_ms = unix_ms(ctx_.clock.wall());
  if (cache != nullptr) {
    const auto held = cache->lock();
    // Checked after the cache lock is obtained: a reader that was stopped while it waited for the
    // lock gives up here instead of sending a table after its successor has started. The lock is
    // released before the event is emitted.
    if (!handle->running()) return false;
    payload = bridge::build_connections_update(frame, now_ms, sent, cache);
  } else {
    if (!handle->running()) return false;
    payload = bridge::build_connections_update(frame, now_ms, sent);
  }
  if (!payload) return false;
  ctx_.events.emit(ipc::events::kConnectionsData, *payload);
  return true;
}

// ---- logs ----

void LinkStreams::ensure_log_cache_stream(const ControllerEndpoint& endpoint) {
  std::lock_guard lock(log_stream_mu_);
  // Both conditions count: a new endpoint needs a new reader, and so does the same endpoint when
  // its reader has ended or could not be started.
  if (log_cache_endpoint_ == endpoint && stream_running(bridge::kLogsCacheStream.name)) return;
  log_cache_endpoint_ = endpoint;
  std::uint64_t generation = 0;
  {
    std::lock_guard cache(log_cache_.mu);
    // Raised before the old handle is replaced, so that whatever the old reader still reports is
    // refused. If the old reader has generation 4 and the new one 5, a late "lost" from 4 cannot
    // mark the new connection as down. The entries already cached stay.
    generation = ++log_cache_.generation;
    log_cache_.connected = false;
  }
  const auto target = bridge::stream_target(bridge::kLogsCacheStream, endpoint);
  auto handle = bridge::replace_stream_handle(streams_.registry, bridge::kLogsCacheStream.name, ctx_.clock);
  start_reader(bridge::kLogsCacheStream.name, handle,
               [this, target, generation](const HandlePtr& h, std::stop_token stop) {
                 run_log_cache_stream(target, h, generation, stop);
               });
}

void LinkStreams::start_log_streams() {
  const bool is_running = engine_.running();
  const auto endpoint = engine_.stream_endpoint();
  if (is_running && endpoint) {
    ensure_log_cache_stream(*endpoint);
  } else if (!is_running) {
    std::lock_guard lock(log_stream_mu_);
    log_cache_endpoint_.reset();
    bridge::stop_named_stream(streams_.registry, bridge::kLogsCacheStream.name);
    std::lock_guard cache(log_cache_.mu);
    // Statuses still to come from the stopped reader carry the old number and are ignored.
    ++log_cache_.generation;
    log_cache_.connected = false;
  }
  const bool save = ctx_.store.read([](const core::Store& doc) { return doc.schema.logs.save_enabled; });
  // Three outcomes: saving with an endpoint starts the file stream, saving with a running engine
  // but no endpoint changes nothing, and a stopped engine or saving switched off stops it.
  if (save && is_running && endpoint)
    start_log_file_stream(*endpoint);
  else if (!(save && is_running))
    stop_log_file_stream();
}

void LinkStreams::start_log_file_stream(const ControllerEndpoint& endpoint) {
  std::lock_guard lock(log_stream_mu_);
  // A second reader for the same engine would write every line twice.
  if (log_file_endpoint_ == endpoint && stream_running(bridge::kLogsFileStream.name)) return;
  log_file_endpoint_ = endpoint;
  const auto target = bridge::stream_target(bridge::kLogsFileStream, endpoint);
  auto handle = bridge::replace_stream_handle(streams_.registry, bridge::kLogsFileStream.name, ctx_.clock);
  start_reader(bridge::kLogsFileStream.name, handle,
               [this, target](const HandlePtr& h, std::stop_token stop) { run_log_file_stream(target, h, stop); });
}

void LinkStreams::stop_log_file_stream() {
  std::lock_guard lock(log_stream_mu_);
  log_file_endpoint_.reset();
  bridge::stop_named_stream(streams_.registry, bridge::kLogsFileStream.name);
}

void LinkStreams::publish_log_stream_status(std::uint64_t generation, bool connected) {
  {
    std::lock_guard lock(log_cache_.mu);
    // The comparison and the write share one lock, so a newer generation cannot slip in between
    // them.
    if (generation != log_cache_.generation) return;
    log_cache_.connected = connected;
  }
  // The state is stored even when nobody listens; a later subscriber gets it with the snapshot.
  if (!hub_has("logs")) return;
  ctx_.events.emit(ipc::events::kLogsStatus, bridge::log_status_json(connected, generation));
  if (!connected) return;
  // After a connect the whole cache is sent, not just new entries. It is copied under the lock and
  // turned into JSON outside it, so that log lines coming in do not wait for that.
  std::vector<bridge::LogEntry> entries;
  {
    std::lock_guard lock(log_cache_.mu);
    entries.assign(log_cache_.entries.begin(), log_cache_.entries.end());
  }
  if (!entries.empty()) ctx_.events.emit(ipc::events::kLogsData, bridge::log_entries_json(entries));
}

void LinkStreams::run_log_cache_stream(const bridge::StreamTarget& target, const HandlePtr& handle,
                                       std::uint64_t generation, std::stop_token stop) {
  std::vector<bridge::LogEntry> pending;
  auto last_send = ctx_.clock.monotonic();
  // The swap empties `pending` even when the "logs" topic has gone, so the batch does not grow
  // while nobody listens.
  const auto send = [&] {
    std::vector<bridge::LogEntry> batch;
    batch.swap(pending);
    if (hub_has("logs")) ctx_.events.emit(ipc::events::kLogsData, bridge::log_entries_json(batch));
    last_send = ctx_.clock.monotonic();
  };
  bridge::StreamHooks hooks;
  hooks.connected = [this, generation] { publish_log_stream_status(generation, true); };
  hooks.connect_failed = [this, generation] { publish_log_stream_status(generation, false); };
  hooks.lost = [this, generation] { publish_log_stream_status(generation, false); };
  // The tick only sends a waiting batch.
  hooks.tick_wanted = [&pending] { return !pending.empty(); };
  bridge::run_stream_reader(
      target.url, handle, target.params,
      [&](std::optional<std::string_view> frame) {
        if (frame) {
          // Parsed without exceptions: a frame that is not JSON gives a discarded value and is
          // skipped, and the reader goes on.
          const auto record = nlohmann::json::parse(*frame, nullptr, false);
          if (!record.is_discarded()) {
            std::lock_guard lock(log_cache_.mu);
            if (auto entry = bridge::admit_log_entry(log_cache_, generation, record))
              pending.push_back(std::move(*entry));
          }
        }
        // Looked at on ticks as well as on frames. Twenty waiting entries go out at once; three go
        // out with the first frame or tick that comes at least 300 ms after the last send, even if
        // no further log line arrives.
        if (!pending.empty() &&
            (pending.size() >= kLogBatchSize || ctx_.clock.monotonic() - last_send >= kLogBatchSpacing))
          send();
      },
      hooks, ctx_.clock, stop);
  // The reader has ended and no tick will follow, so a started batch is sent now.
  if (!pending.empty() && hub_has("logs")) send();
}

void LinkStreams::run_log_file_stream(const bridge::StreamTarget& target, const HandlePtr& handle,
                                      std::stop_token stop) {
  // The writer belongs to this one run of the reader and is used only on its thread, so it needs
  // no lock. Frames are written as received, without parsing, and filed by the wall clock.
  bridge::DailyLogWriter writer(ctx_.data_dir / "logs");
  bridge::StreamHooks hooks;
  hooks.tick_wanted = [] { return false; };  // lines are written as they come: no tick is used
  bridge::run_stream_reader(
      target.url, handle, target.params,
      [&](std::optional<std::string_view> frame) {
        if (frame) writer.write(*frame, ctx_.clock.wall());
      },
      hooks, ctx_.clock, stop);
  writer.close();
}

bridge::LogSnapshot LinkStreams::subscribe_logs(std::string_view subscriber, const std::optional<std::string>& window) {
  {
    // Held over both steps, so that the stored name and the topic change together and an
    // unsubscribe_logs cannot run between them.
    std::lock_guard lock(log_subscriber_mu_);
    log_subscriber_ = std::string(subscriber);
    bridge::stream_hub_add(streams_.hub, "logs", subscriber, window);
  }
  if (engine_.running())
    if (const auto endpoint = engine_.stream_endpoint()) ensure_log_cache_stream(*endpoint);
  return log_snapshot();
}

void LinkStreams::unsubscribe_logs(std::string_view subscriber) {
  std::lock_guard lock(log_subscriber_mu_);
  // Protects a newer page: if "a" subscribed and then "b", a late unsubscribe from "a" finds "b"
  // stored and leaves the topic in place.
  if (!log_subscriber_ || *log_subscriber_ != subscriber) return;
  log_subscriber_.reset();
  bridge::stream_hub_remove(streams_, "logs");
}

bridge::LogSnapshot LinkStreams::clear_logs() {
  auto& cache = log_cache_;
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
  // Goes with the entries: left as it was, the size would still count what has just been removed.
  cache.bytes = 0;
  return bridge::log_cache_snapshot(cache);
}

bridge::LogSnapshot LinkStreams::log_snapshot() {
  std::lock_guard lock(log_cache_.mu);
  return bridge::log_cache_snapshot(log_cache_);
}

// ---- statistics ----

void LinkStreams::start_stats_connections_stream() {
  const bool is_running = engine_.running();
  const auto endpoint = engine_.stream_endpoint();
  if (is_running && endpoint) {
    // Held through the start, so that two callers cannot both find the stream missing and start it
    // twice.
    std::lock_guard lock(stats_stream_mu_);
    // A second reader for the same engine would count every byte twice.
    if (stats_endpoint_ == endpoint && stream_running(bridge::kStatsConnectionsStream.name)) return;
    stats_endpoint_ = endpoint;
    const auto target = bridge::stream_target(bridge::kStatsConnectionsStream, *endpoint);
    start_fed_stream(bridge::kStatsConnectionsStream, target,
                     [this](const HandlePtr& h) { return stats_frame_handler(h); });
    return;
  }
  if (is_running) return;  // running without an endpoint yet: nothing changes
  {
    std::lock_guard lock(stats_stream_mu_);
    stats_endpoint_.reset();
    bridge::stop_named_stream(streams_.registry, bridge::kStatsConnectionsStream.name);
  }
  // Reached when the engine is not running, after the stream was told to stop and the lock was
  // released. The outcome goes the same way as the saves made by the frame handler.
  if (auto* stats = ctx_.app.traffic_stats()) report_stats_save(stats->record_now(true));
}

// Called from reader threads and from follow_engine. The atomic exchange gives the old state to
// exactly one caller per change, so the outcomes failed, failed, saved, saved make one notice and
// one resolve.
void LinkStreams::report_stats_save(const std::optional<Result<>>& outcome) {
  if (!outcome) return;
  auto& failing = stats_save_failing_;
  if (*outcome) {
    if (failing.exchange(false)) {
      platform::log::info("traffic stats saved again");
      core::notices::resolve_notices_by_source(ctx_.notices, kStatsSaveSource);
    }
    return;
  }
  if (failing.exchange(true)) return;  // reported once until a save succeeds
  const std::string error = localized(outcome->error());
  platform::log::warn("traffic stats not saved: {}", error);
  auto n =
      core::notices::new_notice(core::notices::NoticeKind::Error, "stats.saveFailed", std::string(kStatsSaveSource));
  n.title = localized(bridge::texts::stats_save_failed());
  n.details = error;
  core::notices::publish_notice(ctx_.notices, std::move(n));
}

bridge::StreamFrameHandler LinkStreams::stats_frame_handler(const HandlePtr& handle) {
  return [this, handle](std::optional<std::string_view> frame) {
    if (!frame) return;
    auto* stats = ctx_.app.traffic_stats();
    if (stats == nullptr) return;
    // While paused the frame is not counted, but the periodic save still gets its turn.
    if (stats->paused()) {
      report_stats_save(stats->record_now(false));
      return;
    }
    auto samples = bridge::parse_stats_frame(*frame);
    if (!samples) return;
    {
      std::lock_guard lock(stats_apply_mu_);
      // Must be checked inside the lock: a replaced reader that waited here while its successor
      // was registered finds that its handle is no longer the current one and drops its frame, so
      // the same traffic is not applied twice. Parsing and saving stay outside the lock.
      if (!bridge::stream_is_current(streams_.registry, bridge::kStatsConnectionsStream.name, handle)) return;
      stats->record_connection_snapshot(*samples);
    }
    report_stats_save(stats->record_now(false));
  };
}

}  // namespace velmoran::app::link
