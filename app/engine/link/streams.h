#pragma once
// The controller link's streams: the named streams that run while an engine runs (status-menu
// speed, statistics, logs) and those the UI subscribes to (traffic, connections, logs), their hub of
// subscribers and registry of readers, the feeds they share, the two watchdogs, the log cache and the
// speed history. The part owns all of it and every lock around it.
//
// Lock order: the log subscriber's lock, then the hub lock, then the registry lock, then the feeds'
// lock, then a handle's last-activity lock; the log stream lock before the registry and log cache
// locks; the statistics stream lock before the registry lock. No lock is held across a controller
// request.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/engine/bridge/connections.h"
#include "app/engine/bridge/logs.h"
#include "app/engine/bridge/streams.h"
#include "app/engine/bridge/traffic.h"
#include "app/engine/link/context.h"
#include "app/engine/link/table_pacer.h"
#include "app/language/result.h"
#include "core/base/message.h"

namespace velmoran::app::link {

namespace test {
struct StreamsPeer;
}

class LinkStreams {
 public:
  LinkStreams(const LinkContext& ctx, LinkThreads& threads);
  LinkStreams(const LinkStreams&) = delete;
  LinkStreams& operator=(const LinkStreams&) = delete;

  // ---- the engine-bound streams
  // Each reads the engine's status and endpoint itself and starts, keeps or stops its streams.
  void start_tray_traffic_stream();
  void start_ui_streams();
  void start_log_streams();
  void start_stats_connections_stream();
  // The three above, in this order: the streams brought in line with the engine after every change
  // of its status or of what it runs.
  void follow_engine();
  // Stops every stream (the exit's, and the link's end).
  void stop_all();

  // ---- the UI's live-stream subscriptions
  // Lists the subscriber (kept even when no engine runs, so the stream comes up with the next
  // restart) and starts a fresh reader of the topic; the error is the "not running" text.
  [[nodiscard]] Result<> subscribe_traffic(std::string_view subscriber, const std::optional<std::string>& window);
  [[nodiscard]] Result<> subscribe_connections(std::string_view subscriber, bool include_processes,
                                               const std::optional<std::string>& window);
  void unsubscribe(std::string_view topic, std::string_view subscriber);
  // The log topic: the subscriber becomes the log subscriber and joins "logs"; while an engine
  // runs, its "logs-cache" stream is started unless it already runs for the same endpoint. Answers
  // the cache (also without an engine).
  bridge::LogSnapshot subscribe_logs(std::string_view subscriber, const std::optional<std::string>& window);
  // Only the last log subscriber removes the "logs" topic (all of it); the cache stream keeps
  // running, only the events stop.
  void unsubscribe_logs(std::string_view subscriber);
  // Empties the cache (sequence, generation and connection state stay) and answers it.
  bridge::LogSnapshot clear_logs();
  // The log cache for the UI: {"entries":[..],"sequence":..,"generation":..,"connected":..}.
  bridge::LogSnapshot log_snapshot();
  // The window's page reloaded or went: its subscribers go, and the streams nobody wants stop.
  void drop_window_subscribers(std::string_view window);
  // The UI topic goes with all its subscribers, and its stream stops (lightweight mode).
  void drop_topic(std::string_view topic);
  // How many subscribers the UI topic has.
  std::size_t subscriber_count(std::string_view topic);

  // ---- the watchdogs
  // One pass of each watchdog (their threads run one every 5 s): while the engine runs, restarts
  // the status-menu feed silent for 12 s or more, or the UI feeds when "traffic" or "connections"
  // with subscribers has been silent for 15 s or more. Answers whether it restarted.
  bool tray_watchdog_pass();
  bool page_watchdog_pass();

  // ---- the traffic statistics' saves
  // The outcome of a statistics save (none: nothing was written): the first failure is logged and
  // published as one notice; the next success resolves it.
  void report_stats_save(const std::optional<Result<>>& outcome);

  // The speed samples of the status-menu feed (the history keeps its own lock).
  bridge::SpeedHistory& speed_history() { return speed_history_; }
  // The upstream connections shared by the named streams.
  bridge::StreamFeeds& feeds() { return feeds_; }

 private:
  friend struct test::StreamsPeer;
  using HandlePtr = std::shared_ptr<bridge::StreamHandle>;

  void start_reader(std::string_view name, const HandlePtr& handle,
                    std::function<void(const HandlePtr&, std::stop_token)> reader);
  // The caller holds the hub lock.
  void start_page_traffic_reader(const bridge::StreamTarget& target);
  void start_page_connections_reader(const ControllerEndpoint& endpoint, bool resolve_processes);
  void ensure_page_watchdog();
  void ensure_log_cache_stream(const ControllerEndpoint& endpoint);

  void on_tray_traffic_frame(std::optional<std::string_view> frame);
  void run_tray_watchdog(std::stop_token stop);
  void run_page_watchdog(std::stop_token stop);
  // A named stream on the shared upstream of its path: a new handle joins the feed of the target's
  // URL with the frame handler made for it, then replaces the stream's handle by the restart rule.
  void start_fed_stream(const bridge::StreamSpec& spec, const bridge::StreamTarget& target,
                        const std::function<bridge::StreamFrameHandler(const HandlePtr&)>& handler);
  bridge::StreamFrameHandler connections_frame_handler(const HandlePtr& handle, bool resolve_processes);
  // The UI's connection table: built and emitted for `frame` (as what changed since `sent`) unless
  // its reader has stopped; false when nothing went out (a stopped reader, a frame that does not parse).
  bool emit_connections_table(const HandlePtr& handle, bridge::ConnectionProcessCache* cache,
                              bridge::ConnectionRowsSent& sent, std::string_view frame);
  // A traffic sample came: the connection table waiting for it goes out.
  void send_held_connections();
  bridge::StreamFrameHandler stats_frame_handler(const HandlePtr& handle);
  void run_log_cache_stream(const bridge::StreamTarget& target, const HandlePtr& handle, std::uint64_t generation,
                            std::stop_token stop);
  void run_log_file_stream(const bridge::StreamTarget& target, const HandlePtr& handle, std::stop_token stop);
  void publish_log_stream_status(std::uint64_t generation, bool connected);
  bool hub_has(std::string_view topic);
  // Whether the handle registered under `name` runs.
  bool stream_running(std::string_view name);
  void start_log_file_stream(const ControllerEndpoint& endpoint);
  void stop_log_file_stream();

  const LinkContext& ctx_;
  LinkEngine engine_;
  LinkThreads& threads_;

  bridge::Streams streams_;
  bridge::SpeedHistory speed_history_;
  bridge::ConnectionProcessCache process_cache_;
  bridge::LogCache log_cache_;

  // The endpoint the running "logs-cache" and "logs-file" streams were started for.
  std::mutex log_stream_mu_;
  std::optional<ControllerEndpoint> log_cache_endpoint_;
  std::optional<ControllerEndpoint> log_file_endpoint_;
  // The subscriber of the last subscribe_logs (taken before the hub lock).
  std::mutex log_subscriber_mu_;
  std::optional<std::string> log_subscriber_;
  // The endpoint the running "stats-connections" stream was started for.
  std::mutex stats_stream_mu_;
  std::optional<ControllerEndpoint> stats_endpoint_;
  // Serializes the frames of the statistics readers, so that a replaced reader cannot apply a
  // frame after its successor did.
  std::mutex stats_apply_mu_;
  // A save of the statistics has failed and no save has succeeded since (its notice stands).
  std::atomic<bool> stats_save_failing_{false};

  std::atomic<bool> tray_watchdog_started_{false};
  std::atomic<bool> page_watchdog_started_{false};

  // The upstream connections of "/traffic" and "/connections", shared by their named streams.
  bridge::StreamFeeds feeds_;
  // The UI's connection table goes out with the next traffic sample (on the "/traffic" reader),
  // so that the page gets both in one wake-up instead of two a second (see TablePacer).
  TablePacer table_pacer_{std::chrono::seconds(1)};
};

}  // namespace velmoran::app::link
