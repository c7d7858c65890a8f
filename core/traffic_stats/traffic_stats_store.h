#pragma once
// The on-device traffic statistics: bytes per destination domain and per exit node for each of the
// last 30 local days, derived from frames of the engine's connection list and kept in
// traffic-stats.json in the data directory.
//
// Figures are estimates: each frame adds how far every connection's counters grew since the frame
// before. The first frame after a pause change, a clear or a dropped basis only takes the counters
// as the new basis.
//
// Locks: the save lock orders whole saves (a background save never runs between a clear or a
// pause change and its own save); the data lock guards the statistics; the warning lock guards the
// warning. The save lock comes before the other two; the data and warning locks are never held
// together. Serialization and file I/O run on a copy, without the data lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/traffic_stats/date_key.h"
#include "core/traffic_stats/stats_file.h"

namespace velmoran::core::traffic_stats {

inline constexpr std::string_view kStatsFileName = "traffic-stats.json";
// Name of the bucket that takes the bytes of names beyond the caps.
inline constexpr std::string_view kOtherKey = "__other__";
inline constexpr std::size_t kMaxBucketKeys = 512;  // per day map, besides "__other__"
inline constexpr std::size_t kMaxBucketKeyBytes = 512;
inline constexpr std::size_t kMaxBasisIds = 8192;  // also the samples used per frame
inline constexpr std::size_t kMaxBasisIdBytes = 128;
inline constexpr std::size_t kMaxFileBytes = 4194304;     // largest document written (4 MiB)
inline constexpr std::uint64_t kMaxLoadBytes = 67108864;  // largest file read at start (64 MiB)
inline constexpr std::chrono::seconds kBackgroundSaveSpacing{30};

// One connection of a frame: its id, cumulative counters and the names its bytes are booked under.
struct ConnectionSample {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string domain;
  std::string node;
};

// What the store asks of its surroundings.
struct TrafficStatsEnv {
  // Wall clock: today's local date.
  std::function<std::chrono::system_clock::time_point()> wall;
  // Monotonic clock: the spacing of background saves.
  std::function<std::chrono::nanoseconds()> monotonic;
  // The atomic replacement of the file; the error is its display text.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)> write_file;
  // Largest document written; a smaller bound lets tests reach what the key caps keep out of
  // reach of the real one.
  std::size_t max_file_bytes = kMaxFileBytes;
};
// The system clocks and the atomic file write of core/fs.
TrafficStatsEnv default_traffic_stats_env();

// Adds a byte pair to one domains or nodes map of a day. A name over 512 bytes, or a new name when
// the map holds 512 names already, is booked under "__other__" (so a full map grows to 513 names);
// sums saturate at the largest 64-bit value.
void add_to_day_bucket(BucketMap& map, std::string_view key, std::uint64_t up, std::uint64_t down);

// Removes the days older than the window ending at `today` (today and the 29 dates before it) and
// keys that are no dates. Dates after today stay up to 29 days ahead: a clock that stepped back
// must not delete what was just recorded. Nothing goes when `today` is no date. Answers whether a
// day was removed.
bool apply_day_window(DayMap& days, std::string_view today);

class TrafficStatsStore;

// Loads traffic-stats.json from the data directory; never fails. A missing, unreadable or malformed
// file starts empty; a file over 64 MiB starts empty and paused with a warning and is kept until a
// clear. Caps and the day window are applied to what was read, and the cleaned file is written at
// once when it held any day.
std::unique_ptr<TrafficStatsStore> load_traffic_stats(const std::filesystem::path& data_dir,
                                                      TrafficStatsEnv env = default_traffic_stats_env());

class TrafficStatsStore {
 public:
  TrafficStatsStore(const TrafficStatsStore&) = delete;
  TrafficStatsStore& operator=(const TrafficStatsStore&) = delete;

  const std::filesystem::path& file_path() const { return file_path_; }

  // Applies one frame of the connection list (at most the first 8192 samples). Ignored while
  // paused, and dropped when a clear or a pause change happens while it is being applied.
  void record_connection_snapshot(std::span<const ConnectionSample> samples);

  // Saves when there are unsaved changes and no warning stands; without `force` at most once per
  // 30 seconds. Answers the outcome of a write that was tried, none when nothing was to be written
  // (the caller reports a failure and the success that ends it).
  std::optional<Result<>> record_now(bool force);

  // Empties the statistics and the basis (paused stays as it is) and saves at once. A successful
  // save also removes the warning; a failed one answers its message and leaves the warning.
  [[nodiscard]] Result<> clear();

  // Pauses or resumes recording and saves at once (also when the value does not change). Refused
  // with the warning, changing nothing, while a warning stands.
  [[nodiscard]] Result<> set_paused(bool paused);

  bool paused() const;
  // The warning of an oversized file at start, until a successful clear. Its words are chosen
  // where it is shown.
  std::optional<Message> warning() const;

  // Calls `read` with the days while holding the data lock and answers its result.
  template <class F>
  decltype(auto) read_days(F&& read) const {
    std::lock_guard lock(data_mu_);
    return std::forward<F>(read)(std::as_const(data_.days));
  }

 private:
  friend std::unique_ptr<TrafficStatsStore> load_traffic_stats(const std::filesystem::path& data_dir,
                                                               TrafficStatsEnv env);
  TrafficStatsStore(std::filesystem::path file_path, TrafficStatsEnv env);

  std::string today() const { return local_date_key(env_.wall()); }
  // Writes the file when there is something to write (true when it wrote). The caller holds the
  // save lock.
  [[nodiscard]] Result<bool> save(bool force, std::string_view today);

  const std::filesystem::path file_path_;
  const TrafficStatsEnv env_;

  mutable std::mutex save_mu_;

  mutable std::mutex data_mu_;
  StatsDocument data_;          // basis, days, paused, rebaseline
  std::uint64_t epoch_ = 0;     // raised by a clear and by every change of paused
  std::uint64_t revision_ = 0;  // raised by every change of the data
  bool dirty_ = false;
  std::optional<std::chrono::nanoseconds> last_saved_at_;

  mutable std::mutex warning_mu_;
  std::optional<Message> warning_;
};

}  // namespace velmoran::core::traffic_stats
