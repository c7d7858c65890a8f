#pragma once
// The engine's log feed ("/logs?level=info": one JSON record per frame, {"type","payload"}): the
// in-memory log cache the UI reads, its batches and connection state as UI events, and the daily
// log files "<date>.log" in the private `logs` directory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::app::bridge {

inline constexpr std::size_t kLogCacheEntries = 2000;
inline constexpr std::size_t kLogCacheBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kLogPayloadBytes = 8192;
inline constexpr std::size_t kLogTypeChars = 16;

struct LogEntry {
  std::uint64_t sequence = 0;
  std::string type;
  std::string payload;
  bool operator==(const LogEntry&) const = default;
};

struct LogSnapshot {
  std::vector<LogEntry> entries;
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  bool connected = false;
};

// One per application; everything behind `mu`.
struct LogCache {
  std::mutex mu;
  std::deque<LogEntry> entries;  // oldest first
  std::size_t bytes = 0;         // type and payload bytes of the held entries
  std::uint64_t sequence = 0;    // the last number given out; never goes back
  std::uint64_t generation = 0;  // the current "logs-cache" stream; every start and stop adds 1
  bool connected = false;
};

// With the cache's lock held: admits a record of the stream of `generation` (refused when the
// generation is no longer the cache's, or the record is not an object with a non-empty "payload"
// text): numbers it, cuts the payload to 8,192 bytes (8,189 and "…", never inside a character) and
// the type to 16 characters ("info" when missing), appends it and evicts the oldest entries past
// 2,000 entries or 2 MiB. Answers a copy of the entry.
std::optional<LogEntry> admit_log_entry(LogCache& cache, std::uint64_t generation, const nlohmann::json& record);
// With the lock held.
LogSnapshot log_cache_snapshot(const LogCache& cache);
// Takes the lock: every entry goes, the sequence, generation and connection state stay.
void clear_log_cache(LogCache& cache);

// [{"sequence":..,"type":..,"payload":..},...]
std::string log_entries_json(const std::vector<LogEntry>& entries);
// {"entries":[..],"sequence":..,"connected":..,"generation":..}
std::string log_snapshot_json(const LogSnapshot& snapshot);
// {"connected":..,"generation":..}
std::string log_status_json(bool connected, std::uint64_t generation);

// The local date and the time of day "HH:MM:SS" of a wall-clock time; UTC when the local
// conversion fails.
struct LocalNow {
  int year = 1970;
  unsigned month = 1, day = 1;
  std::string time;
  std::string date_text() const;  // "2026-03-07"
};
LocalNow local_now_parts(std::chrono::system_clock::time_point now);

// The daily log file of the "logs-file" stream: one line "HH:MM:SS [level] payload" per record,
// appended to "<date>.log" in `dir`. The directory is made private (0700) and the file is opened
// without following a link, created 0600, before its first line; a new local date closes the file
// and opens the next one. A failure to open drops that line and is tried again with the next.
class DailyLogWriter {
 public:
  explicit DailyLogWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DailyLogWriter();
  DailyLogWriter(const DailyLogWriter&) = delete;
  DailyLogWriter& operator=(const DailyLogWriter&) = delete;

  // Writes the record of one frame (nothing for a frame that is not a record with a payload) as one
  // line: its type and payload whole, their control characters escaped.
  void write(std::string_view frame, std::chrono::system_clock::time_point now);
  void close();

 private:
  std::filesystem::path dir_;
  std::string date_;
  int fd_ = -1;
};

}  // namespace velmoran::app::bridge
