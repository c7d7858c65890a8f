#pragma once
// A statistics store on a scratch data directory with clocks the test moves by hand, and a time
// zone set for the length of a test.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/test_support.h"
#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::core::traffic_stats::testing {

// Sets TZ (a POSIX rule, so no zone database is needed) and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct Harness {
  core::fs::testing::TempDir dir;
  std::chrono::system_clock::time_point wall = utc(2025, 3, 7, 12);
  std::chrono::nanoseconds mono{std::chrono::hours{1}};
  std::size_t max_file_bytes = kMaxFileBytes;
  // Runs once, at the next reading of the wall clock.
  std::function<void()> on_next_wall;
  std::mutex hook_mu;
  // Runs once, at the next write of the file, before the bytes are written.
  std::function<void()> on_next_write;
  std::unique_ptr<TrafficStatsStore> store;

  std::filesystem::path file() const { return dir.path() / "traffic-stats.json"; }
  std::string contents() const { return core::fs::testing::slurp(file()); }
  void put(const std::string& text) const { core::fs::testing::put(file(), text); }

  TrafficStatsStore& load() {
    TrafficStatsEnv env{[this] {
                          std::function<void()> hook;
                          {
                            std::lock_guard lock(hook_mu);
                            hook = std::exchange(on_next_wall, nullptr);
                          }
                          if (hook) hook();
                          return wall;
                        },
                        [this] { return mono; },
                        [this](const std::filesystem::path& path, std::string_view bytes) {
                          if (auto hook = std::exchange(on_next_write, nullptr)) hook();
                          return default_traffic_stats_env().write_file(path, bytes);
                        },
                        max_file_bytes};
    store = load_traffic_stats(dir.path(), std::move(env));
    return *store;
  }

  void frame(const std::vector<ConnectionSample>& samples) { store->record_connection_snapshot(samples); }

  // Bytes booked under a domain (or node) on a day; none when the day or name is missing.
  std::optional<ByteCount> domain(const std::string& day, const std::string& name, bool nodes = false) const {
    return store->read_days([&](const DayMap& days) -> std::optional<ByteCount> {
      auto d = days.find(day);
      if (d == days.end()) return std::nullopt;
      const BucketMap& map = nodes ? d->second.nodes : d->second.domains;
      auto it = map.find(name);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
  }
  std::vector<std::string> day_keys() const {
    return store->read_days([](const DayMap& days) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : days) keys.push_back(k);
      return keys;
    });
  }
};

inline ConnectionSample conn(std::string id, std::uint64_t up, std::uint64_t down, std::string domain = "example.com",
                             std::string node = "Node A") {
  return {std::move(id), up, down, std::move(domain), std::move(node)};
}

}  // namespace velmoran::core::traffic_stats::testing
