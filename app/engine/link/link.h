#pragma once
// The engine controller link at work: the fan-out of every engine status change, the named
// streams that run while an engine runs (status-menu speed, statistics, logs) and those the UI
// subscribes to (traffic, connections, logs) with their watchdogs, proxy selection, node and group
// delay tests and the groups of the Nodes page. It reads and changes the application's state through
// the state services in its context, asks the subsystems around it through its mediator, and
// reaches the controller through bridge/.
//
// Threads: every reader, watchdog, lookup and recovery thread is a thread of the process-wide
// group. The link also stops and waits for its own threads when it is destroyed.
//
// Lock order: hub lock, then registry lock, then a handle's last-activity lock; the log stream
// lock before the registry and log cache locks; the configuration-change lock before the proxy
// selection's lock and the store's writer lock. No lock is held across a controller request,
// except the proxy selection's lock, which a selection holds for its whole controller work; the
// store's writer lock is only held for the safe-mode recovery's pure edit and its save.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/engine/bridge/connections.h"
#include "app/engine/bridge/logs.h"
#include "app/engine/bridge/proxies.h"
#include "app/engine/bridge/streams.h"
#include "app/engine/bridge/traffic.h"
#include "app/engine/link/delay_tester.h"
#include "app/engine/link/table_pacer.h"
#include "app/engine/manager.h"
#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/tasks/thread_scope.h"
#include "app/state/app_phase.h"
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/store_service.h"
#include "core/base/message.h"
#include "core/text/name_list.h"

namespace velmoran::core::notices {
struct Notifications;
}
namespace velmoran::core::traffic_stats {
class TrafficStatsStore;
}

namespace velmoran::app::link {

using bridge::ControllerEndpoint;

// What the link asks of the subsystems around it; the composition root answers. The application's
// state (the store, the configuration change, the application phase, the page events) the link
// reaches through the services in its context.
class LinkMediator {
 public:
  virtual ~LinkMediator() = default;

  // The engine supervisor of the moment (a new reference each time).
  virtual std::shared_ptr<engine::CoreManager> core_manager() const = 0;
  // The engine supervisor's start (waits for a start in progress; refused while exiting). The
  // caller holds the configuration-change lock.
  [[nodiscard]] virtual Result<> start_core_unless_preparing_to_exit() = 0;

  // The system proxy. Restoring and enabling it send its status to the page whatever the outcome.
  virtual bool system_proxy_enabled() const = 0;
  [[nodiscard]] virtual Result<> restore_system_proxy() = 0;
  [[nodiscard]] virtual Result<> enable_system_proxy(std::uint16_t port, bool with_takeover) = 0;

  // The status menu: the reload of its proxy groups, and its item's speed title (the empty text
  // removes it).
  virtual void spawn_proxy_groups_refresh(bool forced) = 0;
  virtual void show_tray_speed(const std::string& title) = 0;

  // The traffic statistics (none before they are loaded).
  virtual core::traffic_stats::TrafficStatsStore* traffic_stats() const = 0;
};

// The identity of the engine state a delay test belongs to.
struct NodeDelayContext {
  std::uint64_t revision = 0;
  std::uint32_t pid = 0;
  bool operator==(const NodeDelayContext&) const = default;
};
// {"revision":..,"pid":..}
std::string node_delay_context_json(const NodeDelayContext& c);
// From a command argument: {"revision","pid"} or [revision, pid]; the error says what is wrong.
[[nodiscard]] Result<NodeDelayContext> parse_node_delay_context(std::string_view json);

// {"delay_ms","reviewed","target","tested_at_ms","sample_count"}
std::string delay_sample_json(const DelaySample& s);

// {"class","delayMs","reviewed","target","testedAtMs","sampleCount","detail"}
std::string node_delay_result_json(const NodeDelayResult& r);

struct DelayTestOpened {
  std::string id;
  std::uint64_t budget_ms = 0;
};

// The link's part of the application state.
struct LinkState {
  explicit LinkState(bridge::ConnectionProcessResolver resolver, platform::Clock& clock = platform::system_clock());

  bridge::Streams streams;
  bridge::SpeedHistory speed_history;
  bridge::ConnectionProcessCache process_cache;
  bridge::LogCache log_cache;

  // The endpoint the running "logs-cache", "logs-file" and "stats-connections" streams were
  // started for (each behind the log stream lock or the statistics stream lock).
  std::mutex log_stream_mu;
  // The subscriber of the last subscribe_logs (behind its own lock, taken before the hub lock).
  std::mutex log_subscriber_mu;
  std::optional<std::string> log_subscriber;
  std::optional<ControllerEndpoint> log_cache_endpoint;
  std::optional<ControllerEndpoint> log_file_endpoint;
  std::mutex stats_stream_mu;
  std::optional<ControllerEndpoint> stats_endpoint;
  // Serializes the frames of the statistics readers, so that a replaced reader cannot apply a
  // frame after its successor did.
  std::mutex stats_apply_mu;
  // A save of the statistics has failed and no save has succeeded since (its notice stands).
  std::atomic<bool> stats_save_failing{false};

  // The one open delay-test task and the probe permits of the whole application.
  struct DelayTask {
    std::string id;
    platform::Clock::Duration deadline{};
    // The nodes the task has tested, each once.
    using TestedNodes = std::unordered_set<std::string, core::text::TextHash, core::text::TextEqual>;
    std::shared_ptr<std::pair<std::mutex, TestedNodes>> tested;
    NodeDelayContext context;
    std::size_t node_limit = 1;
  };
  std::mutex delay_mu;
  std::optional<DelayTask> delay_task;
  std::counting_semaphore<10> delay_probe_permits{10};

  // The group order of the active profile, kept per profile text.
  struct GroupOrder {
    std::string profile_id;
    std::size_t size = 0;
    std::size_t hash = 0;
    std::vector<std::string> names;
  };
  std::mutex group_order_mu;
  std::optional<GroupOrder> group_order;

  std::atomic<bool> tray_watchdog_started{false};
  std::atomic<bool> page_watchdog_started{false};
};

class ControllerLink {
 public:
  struct Context {
    LinkState& state;
    // The store: what the link reads of it, and the safe-mode recovery's commit.
    state::StoreService& store;
    // The configuration-change lock (held by the safe-mode recovery, tried by a delay test), the
    // proxy selection's lock, the change-in-progress mark and the revision.
    state::ConfigChangeService& changes;
    // Preparing to exit; safe mode.
    state::AppPhase& phase;
    // Events to the page; the status menu's rebuild.
    state::Events& events;
    platform::Clock& clock;
    core::notices::Notifications* notices;  // none: notices are dropped
    std::filesystem::path data_dir;         // the daily log files' folder is inside
    LinkMediator& app;
  };
  explicit ControllerLink(Context ctx);
  // Stops the link's streams and watchdogs and waits for its threads.
  ~ControllerLink();
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  LinkState& state() { return ctx_.state; }
  bridge::StreamFeeds& feeds() { return feeds_; }
  LinkMediator& mediator() { return ctx_.app; }
  const state::StoreService& store() const { return ctx_.store; }

  // ---- the status fan-out
  // The supervisor's status callback: emits core://status, brings the streams in line, posts the
  // recovery and crash notices, restores the system proxy after a crash and starts the safe-mode
  // recovery after a configuration parse error.
  void core_status_handler(const engine::CoreStatus& status);
  void emit_core_status(const engine::CoreStatus& status);

  // ---- streams
  void start_tray_traffic_stream();
  void start_ui_streams();
  void start_log_streams();
  void ensure_log_cache_stream(const ControllerEndpoint& endpoint);
  void start_stats_connections_stream();
  // The log cache for the UI: {"entries":[..],"sequence":..,"generation":..,"connected":..}.
  bridge::LogSnapshot log_snapshot();
  // One pass of each watchdog (their threads run one every 5 s): while the engine runs, restarts
  // the status-menu feed silent for 12 s or more, or the UI feeds when "traffic" or "connections"
  // with subscribers has been silent for 15 s or more. Answers whether it restarted.
  bool tray_watchdog_pass();
  bool page_watchdog_pass();

  // ---- the traffic statistics' saves
  // The outcome of a statistics save (none: nothing was written): the first failure is logged and
  // published as one notice; the next success resolves it.
  void report_stats_save(const std::optional<Result<>>& outcome);

  // ---- the UI's live-stream subscriptions
  // Lists the subscriber (kept even when no engine runs, so the stream comes up with the next
  // restart) and starts a fresh reader of the topic; the error is the "not running" text.
  [[nodiscard]] Result<> subscribe_traffic(std::string_view subscriber,
                                                                   const std::optional<std::string>& window);
  [[nodiscard]] Result<> subscribe_connections(std::string_view subscriber,
                                                                       bool include_processes,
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
  // The window's page reloaded or went: its subscribers go, and the streams nobody wants stop.
  void drop_window_subscribers(std::string_view window);

  // ---- the controller endpoint of the engine that runs now
  std::optional<ControllerEndpoint> endpoint();
  [[nodiscard]] Result<ControllerEndpoint> require_endpoint();
  // The endpoint a stream may open with (the secret travels in its URL): the running engine's,
  // while the process recorded as its owner is still that process. None otherwise: the stream
  // sends nothing and waits for the next endpoint the supervisor hands out.
  std::optional<ControllerEndpoint> stream_endpoint();

  // ---- proxy groups and selection
  [[nodiscard]] Result<bridge::ProxyGroups> load_ordered_proxy_groups();
  // null, or {"context":..,"nodes":[..],"groups":[..]} as JSON text (the groups of
  // bridge::write_proxy_groups); the error text of the group load.
  [[nodiscard]] Result<std::string> proxies_test_snapshot();
  [[nodiscard]] Result<> select_tray_node(std::string_view group, std::string_view member);
  // The same, answering the group's choice when the change alone settles it (a Selector's), else
  // none (bridge::select_group_member).
  [[nodiscard]] Result<std::optional<bridge::GroupSelection>> select_member(std::string_view group,
                                                                            std::string_view member);
  [[nodiscard]] Result<> reset_group_selection(std::string_view group);
  // The group's choice as JSON text ({"name","kind","now","fixed"}), read after a selection.
  [[nodiscard]] Result<std::string> group_selection_json(std::string_view group);
  // Runs the selection once while the engine is stopped or crashed; while it starts or runs, waits
  // up to 15 s for a controller that does not answer to come back and tries once more.
  [[nodiscard]] Result<> restart_tolerant_call(
      const std::function<Result<>()>& op);
  bool controller_alive();

  // ---- delay tests
  std::optional<NodeDelayContext> current_delay_test_context();
  bool same_core_still_running(std::optional<std::uint32_t> pid);
  std::optional<DelayTestOpened> begin_node_delay_test(const NodeDelayContext& context, std::uint64_t node_count);
  NodeDelayResult node_delay_probe(std::string_view task_id, std::string_view node);
  void end_node_delay_test(std::string_view task_id);

 private:
  bool delay_task_still_valid(std::string_view task_id, const NodeDelayContext& context);
  std::vector<std::string> profile_group_order();

  // Threads of the link: in the process-wide group, stopped by its token or by the link's end.
  bool spawn(std::function<void(std::stop_token)> body);
  void start_reader(std::string_view name, const std::shared_ptr<bridge::StreamHandle>& handle,
                    std::function<void(const std::shared_ptr<bridge::StreamHandle>&, std::stop_token)> reader);

  // The caller holds the hub lock.
  void start_page_traffic_reader(const bridge::StreamTarget& target);
  void start_page_connections_reader(const ControllerEndpoint& endpoint, bool resolve_processes);
  void ensure_page_watchdog();

  void on_tray_traffic_frame(std::optional<std::string_view> frame);
  void run_tray_watchdog(std::stop_token stop);
  void run_page_watchdog(std::stop_token stop);
  // A named stream on the shared upstream of its path: a new handle joins the feed of the target's
  // URL with the frame handler made for it, then replaces the stream's handle by the restart rule.
  void start_fed_stream(
      const bridge::StreamSpec& spec, const bridge::StreamTarget& target,
      const std::function<bridge::StreamFrameHandler(const std::shared_ptr<bridge::StreamHandle>&)>& handler);
  bridge::StreamFrameHandler connections_frame_handler(const std::shared_ptr<bridge::StreamHandle>& handle,
                                                       bool resolve_processes);
  // The UI's connection table: built and emitted for `frame` (as what changed since `sent`) unless
  // its reader has stopped; false when nothing went out (a stopped reader, a frame that does not parse).
  bool emit_connections_table(const std::shared_ptr<bridge::StreamHandle>& handle,
                              bridge::ConnectionProcessCache* cache, bridge::ConnectionRowsSent& sent,
                              std::string_view frame);
  // A traffic sample came: the connection table waiting for it goes out.
  void send_held_connections();
  bridge::StreamFrameHandler stats_frame_handler(const std::shared_ptr<bridge::StreamHandle>& handle);
  void run_log_cache_stream(const bridge::StreamTarget& target, const std::shared_ptr<bridge::StreamHandle>& handle,
                            std::uint64_t generation, std::stop_token stop);
  void run_log_file_stream(const bridge::StreamTarget& target, const std::shared_ptr<bridge::StreamHandle>& handle,
                           std::stop_token stop);
  void publish_log_stream_status(std::uint64_t generation, bool connected);
  bool hub_has(std::string_view topic);
  void start_log_file_stream(const ControllerEndpoint& endpoint);
  void stop_log_file_stream();
  void run_safe_mode_recovery(engine::CoreStatus crash, bool proxy_was_on, std::stop_token stop);

  Context ctx_;
  // The upstream connections of "/traffic" and "/connections", shared by their named streams.
  bridge::StreamFeeds feeds_;
  // The UI's connection table goes out with the next traffic sample (on the "/traffic" reader),
  // so that the page gets both in one wake-up instead of two a second (see TablePacer).
  TablePacer table_pacer_{std::chrono::seconds(1)};
  // Wakes the waits of commands (a selection waiting for a restarting engine) when the link goes.
  std::stop_source stop_;
  platform::ThreadScope threads_{platform::background_threads()};  // last: its threads use the rest
};

}  // namespace velmoran::app::link
