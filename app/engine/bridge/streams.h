#pragma once
// Named controller streams: every live feed from the engine is registered under a fixed name and
// read by a reader thread holding one WebSocket to the controller (named streams on the same path
// share one reader and its WebSocket through StreamFeeds, below). Starting a name replaces its handle
// (the old reader ends when it next looks at its running flag); stopping only clears the flag.
// The readers are threads of the process-wide group: at exit their stop token ends every wait
// (connect, handshake, read, the pauses between attempts) at once.
//
// Lock order: hub lock, then registry lock, then the feeds' lock; a handle's last-activity lock last.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "app/engine/bridge/controller.h"
#include "app/platform/clock/clock.h"
#include "app/platform/process/identity.h"

namespace velmoran::app::bridge {

using StreamDuration = platform::Clock::Duration;

// Shared by the registry and exactly one reader thread.
class StreamHandle {
 public:
  explicit StreamHandle(StreamDuration now) : last_activity_(now) {}
  // True from creation until stop(), never again afterwards.
  bool running() const { return running_.load(); }
  // Clears the running flag and wakes the reader's wait (connect, read, pause) at once, so that
  // no reader has to look at its flag now and then.
  void stop() {
    running_.store(false);
    stop_.request_stop();
  }
  // Requested by stop().
  std::stop_token stop_token() const { return stop_.get_token(); }

  void touch(StreamDuration now) {
    std::lock_guard lock(mu_);
    last_activity_ = now;
  }
  StreamDuration last_activity() {
    std::lock_guard lock(mu_);
    return last_activity_;
  }

 private:
  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex mu_;
  StreamDuration last_activity_;
};

// Stream name -> the handle of its latest reader. Entries are never removed.
struct StreamRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<StreamHandle>> handles;
};

// The UI's subscriptions: topic -> subscriber ids. A topic is present while it has subscribers;
// "connection-processes" (the connection subscribers that want the owning processes) goes as a
// whole with the last subscriber of "connections". Each subscriber id is also kept with the window
// whose page registered it, so that a page that reloads or goes takes its subscriptions along.
struct StreamHub {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> topics;
  std::map<std::string, std::string> owners;  // subscriber id -> window label
};

// The streams' part of the application state.
struct Streams {
  StreamHub hub;
  StreamRegistry registry;
};

// How one stream reads its connection.
struct StreamParams {
  std::chrono::milliseconds receive_timeout{2000};
  // The longest time a connection may go without a text message before it is given up; none:
  // kept however quiet it is.
  std::optional<std::chrono::milliseconds> silence_limit;
  bool refreshes_activity = true;  // each text message refreshes the handle's last activity
  // Each text message is the whole state (a connection table), so a later one holds all an earlier
  // one did: a feed opened with it keeps its latest text message.
  bool keeps_latest = false;
  // A subscriber joining with it an upstream that keeps its latest message starts from that
  // message at once instead of waiting for the next.
  bool starts_from_latest = false;
  // The engine process that holds the controller, when the URL's endpoint named one. The URL carries
  // the secret: every connect, the first and each reconnect, first checks that the process is still
  // that one (bridge::holder_still_there), and while it is not, nothing is sent and the reader waits
  // as after a failed connect, until it is stopped (the engine's end stops its streams).
  std::optional<platform::ProcessIdentity> holder{};
};

struct StreamSpec {
  std::string_view name;
  std::string_view path;
  StreamParams params;
};

inline constexpr std::chrono::milliseconds kFeedReceiveTimeout{2000};
inline constexpr std::chrono::milliseconds kFeedSilenceLimit{5000};
inline constexpr std::chrono::milliseconds kLogReceiveTimeout{300};

// A stream of the controller of one engine: its URL (with the secret) and its parameters, with the
// endpoint's owner as the holder every connect checks.
struct StreamTarget {
  std::string url;
  StreamParams params;
};
StreamTarget stream_target(const StreamSpec& spec, const ControllerEndpoint& endpoint);

inline const StreamSpec kTrafficStream{"traffic", "/traffic", {kFeedReceiveTimeout, kFeedSilenceLimit, true}};
inline const StreamSpec kTrafficTrayStream{"traffic-tray", "/traffic", {kFeedReceiveTimeout, kFeedSilenceLimit, true}};
inline const StreamSpec kConnectionsStream{
    "connections", "/connections", {kFeedReceiveTimeout, kFeedSilenceLimit, true, true, true}};
// The statistics count what each table adds, so they never start from a table that may be counted
// already; the feed they open keeps its latest table for the page's stream, which joins it later.
inline const StreamSpec kStatsConnectionsStream{
    "stats-connections", "/connections", {kFeedReceiveTimeout, kFeedSilenceLimit, true, true, false}};
// mihomo fills the memory figure of its connection tables only while someone reads /memory: the
// page's connection stream has this reader beside it, which keeps the engine's figure fresh and
// drops the frames themselves.
inline const StreamSpec kConnectionsMemoryStream{
    "connections-memory", "/memory", {kFeedReceiveTimeout, kFeedSilenceLimit, false}};
inline const StreamSpec kLogsCacheStream{"logs-cache", "/logs?level=info", {kLogReceiveTimeout, std::nullopt, false}};
inline const StreamSpec kLogsFileStream{"logs-file", "/logs?level=info", {kLogReceiveTimeout, std::nullopt, false}};

// The caller holds the registry lock. Puts `handle` under `name` and returns the one it replaces.
std::shared_ptr<StreamHandle> stream_registry_insert(StreamRegistry& registry, std::string_view name,
                                                     std::shared_ptr<StreamHandle> handle);

// The body of a reader thread: its handle and the thread's stop token.
using StreamReader = std::function<void(std::shared_ptr<StreamHandle>, std::stop_token)>;

// The restart rule: under the registry lock clears the running flag of the handle registered under
// `name`, registers a new running handle (last activity now) and, after the lock, starts a thread
// of the process-wide group running `reader` with it. Returns the new handle. When no thread can
// be started (the system refuses one, or the process is ending) the new handle is stopped at once
// (its silence grows, so a watchdog retries) and the failure is logged.
std::shared_ptr<StreamHandle> start_named_stream(StreamRegistry& registry, std::string_view name, StreamReader reader,
                                                 platform::Clock& clock = platform::system_clock());

// Registers a new running handle under `name` by the restart rule without starting a thread; the
// caller starts the reader (start_stream_thread) after its own locks.
std::shared_ptr<StreamHandle> replace_stream_handle(StreamRegistry& registry, std::string_view name,
                                                    platform::Clock& clock = platform::system_clock());
// The restart rule for a handle the caller made: under the registry lock stops the handle
// registered under `name` and registers `handle` in its place.
void register_stream_handle(StreamRegistry& registry, std::string_view name, std::shared_ptr<StreamHandle> handle);
// Starts `reader` with `handle` on a thread of the process-wide group; on failure stops the handle.
void start_stream_thread(std::string_view name, const std::shared_ptr<StreamHandle>& handle, StreamReader reader);

// Whether the handle registered under `name` is `handle` and still running.
bool stream_is_current(StreamRegistry& registry, std::string_view name, const std::shared_ptr<StreamHandle>& handle);

// Clears the running flag of the handle under `name`; nothing when the name is not registered.
void stop_named_stream(StreamRegistry& registry, std::string_view name);

// The caller holds the hub lock. Lists `subscriber` under `topic` (once), remembering the window
// that asked when there is one.
void stream_hub_add_locked(StreamHub& hub, std::string_view topic, std::string_view subscriber,
                           const std::optional<std::string>& window = std::nullopt);
void stream_hub_add(StreamHub& hub, std::string_view topic, std::string_view subscriber,
                    const std::optional<std::string>& window = std::nullopt);
bool stream_hub_has(StreamHub& hub, std::string_view topic);

// Removes `subscriber` from `topic`. The stream of the topic is stopped only when its last
// subscriber leaves; the last subscriber of "connections" takes "connection-processes" along.
// An absent topic or subscriber changes nothing.
void stream_hub_remove_subscriber(Streams& streams, std::string_view topic, std::string_view subscriber);

// What dropping a window's subscribers did.
struct WindowDrop {
  std::size_t dropped = 0;  // subscriber ids removed
  // Connection subscribers remain but none of them wants processes any longer: the connection
  // stream should be restarted without the process lookups.
  bool processes_gone = false;
};
// Removes every subscriber the window's page registered, from every topic (its process requests
// too), and stops the streams of the topics left without subscribers. Its old page can no longer
// unsubscribe once it reloaded, crashed or closed.
WindowDrop stream_hub_drop_window(Streams& streams, std::string_view window);

// Removes the hub topic `name` with its subscribers (if present), releases the hub lock, then
// stops the stream of that name.
void stream_hub_remove(Streams& streams, std::string_view name);

// Now minus the last activity of the handle under `name` (zero if the clock reads earlier), or none
// when the name is not registered.
std::optional<StreamDuration> stream_silence(StreamRegistry& registry, std::string_view name,
                                             platform::Clock& clock = platform::system_clock());

// A text message, or std::nullopt for a tick (a receive time-out). A handler that throws loses
// that frame only.
using StreamFrameHandler = std::function<void(std::optional<std::string_view>)>;

// Optional hooks of a feed: after a connect, after a failed connect (only while still running),
// after a lost, closed or silent connection (only while still running).
// `tick_wanted`, for a stream without a silence limit: asked before each read whether the frame
// handler needs its tick at the receive time-out (a log batch waits to be sent); while it answers
// false the read waits for the next message up to kQuietReceiveLimit, so that a quiet stream does
// not wake the reader three times a second for ticks nobody uses.
struct StreamHooks {
  std::function<void()> connected;
  std::function<void()> connect_failed;
  std::function<void()> lost;
  std::function<bool()> tick_wanted;
};

// The longest read of a stream whose handler wants no tick.
inline constexpr std::chrono::milliseconds kQuietReceiveLimit{30000};

// Pauses of the reader loop: after a failed connect and after a lost connection.
inline constexpr std::chrono::milliseconds kStreamRetryAfterConnectFailure{1000};
inline constexpr std::chrono::milliseconds kStreamRetryAfterLoss{500};
// How long one connect and handshake may take; a stopped reader gives up at once.
inline constexpr std::chrono::milliseconds kStreamConnectLimit{4000};

// The reader loop, on the calling thread until the handle's running flag is found clear (or
// `stop` is requested): connect (retry after 1 s), read messages with the receive time-out, hand
// text to `on_frame` and time-outs to it as ticks, give a closed, failed or silent connection up
// and reconnect after 500 ms. The handle's stop() and `stop` end every wait at once.
void run_stream_reader(const std::string& url, const std::shared_ptr<StreamHandle>& handle, const StreamParams& params,
                       const StreamFrameHandler& on_frame, const StreamHooks& hooks = {},
                       platform::Clock& clock = platform::system_clock(), std::stop_token stop = {});

// The oldest kept frame a joining subscriber starts from (the engine sends its table every second).
inline constexpr std::chrono::milliseconds kLatestFrameAge{2000};

// One upstream connection per controller feed, fanned out to the named streams that read it. Two
// named streams on the same path ("traffic-tray" and "traffic", "stats-connections" and
// "connections") share one reader thread and one WebSocket: each frame goes to every subscriber
// whose handle still runs (refreshing its last activity), in the order they joined. A subscriber
// is a named stream's handle: it leaves when that handle is stopped (by the restart rule, a stop by
// name or the hub), and the last one leaving closes the upstream at once.
//
// A subscriber that joins, with `starts_from_latest`, an upstream that keeps its latest text frame
// (opened with `keeps_latest`) gets that frame at once, on a thread from `spawn`, when it came
// within kLatestFrameAge and no newer frame reached the subscriber first; the upstream's later
// frames follow as they come. So a page's first connection table need not wait for the engine's
// next tick.
//
// A subscriber that joins an upstream which has had no text frame for the silence limit since it
// was opened (or since its last frame) opens a fresh one; the subscribers already there move
// over. So a watchdog's restart reconnects a silent feed, and a second watchdog that restarts
// another stream of the same feed right after it joins the fresh connection instead of opening
// yet another.
//
// Lock order: the registry lock (a handle stopped under it runs the leave), then the feeds' lock.
class StreamFeeds {
 public:
  // Starts a thread for an upstream reader; false when none could be started.
  using Spawn = std::function<bool(std::function<void(std::stop_token)>)>;

  explicit StreamFeeds(platform::Clock& clock = platform::system_clock());
  ~StreamFeeds();
  StreamFeeds(const StreamFeeds&) = delete;
  StreamFeeds& operator=(const StreamFeeds&) = delete;

  // Adds `handle` as the subscriber `name` of the feed of `url`, opening its upstream (with
  // `params`, on a thread from `spawn`) when there is none or when the one there is silent. An
  // earlier subscriber of that name leaves every feed at once, so that no frame reaches both: join
  // first, then register the handle by the restart rule, and the upstream stays open across a
  // restart. `on_frame` receives each text frame and each receive time-out (as a tick); `lost`,
  // when given, each loss of the upstream connection (closed, failed or silent; not a stop). When
  // no thread can be started every subscriber of that upstream is stopped (their silence grows,
  // so a watchdog retries). Answers whether a new upstream was opened.
  bool join(std::string_view name, const std::string& url, const StreamParams& params,
            const std::shared_ptr<StreamHandle>& handle, StreamFrameHandler on_frame, const Spawn& spawn,
            std::function<void()> lost = {});

  // Upstreams open now, and opened since creation (figures for tests).
  std::size_t open_upstreams();
  std::uint64_t upstreams_opened() const;

  struct Shared;
  struct Feed;
  struct Subscriber;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmoran::app::bridge
