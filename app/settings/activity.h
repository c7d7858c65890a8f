#pragma once
// The daily activity report: once a day a POST to the metrics endpoint (a build setting, path
// /api/v1/active) with the day, a random identifier that changes daily, the platform and the
// version. On by default; its bookkeeping lives in activity-reporting.json so that a restart on
// the same day neither sends twice nor starts the attempts over.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "core/base/io_error.h"

namespace velmoran::app::settings {

struct DailyState {
  bool enabled = false;
  std::uint64_t day = 0;
  std::string daily_id;
  std::uint64_t direct_attempts = 0;
  std::uint64_t next_direct = 0;
  std::uint64_t proxy_attempts = 0;
  std::uint64_t next_proxy = 0;
  bool succeeded = false;
  bool operator==(const DailyState&) const = default;
};

struct ActivityState {
  std::filesystem::path path;
  std::mutex mu;
  DailyState state;
};

// The day index of a Unix time: days that begin at 16:00 UTC.
std::uint64_t activity_day_index(std::uint64_t unix_seconds);
// The file's text: one compact object, keys in field order.
std::string daily_state_json(const DailyState& s);
// The stored state, or none when the text is not a valid state.
std::optional<DailyState> parse_daily_state(std::string_view text);

// A missing file: on; an unreadable or invalid one: off; else the stored state.
std::unique_ptr<ActivityState> load_daily_state(const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, core::IoError> save_daily_state(const std::filesystem::path& path,
                                                                  const DailyState& s);

// What a pass asks of the application.
class ActivityHost {
 public:
  virtual ~ActivityHost() = default;
  // The application prepares to exit (or has been allowed to): the thread ends.
  virtual bool preparing_to_exit() = 0;
  // The user's traffic goes through the running engine (TUN on, or the system proxy at the mixed
  // port): the mixed port, else none.
  virtual std::optional<std::uint16_t> engine_route_port() = 0;
};

struct ActivityConfig {
  std::string endpoint;  // scheme and host; the path /api/v1/active is appended
  std::string version;
  std::string platform = "linux";
  platform::Clock* clock = &platform::system_clock();  // the report's time limit runs on it
};

// The report's body: {"daily_id":..,"day":..,"platform":..,"version":..}.
std::string activity_report_json(const DailyState& s, const ActivityConfig& config);

// One pass at `now` (Unix seconds): at most one attempt. False when the thread is to end.
bool activity_pass(ActivityState& state, ActivityHost& host, const ActivityConfig& config, std::uint64_t now);
// The activity thread: a pass every 10 seconds until the exit.
void send_activity_report(ActivityState& state, ActivityHost& host, ActivityConfig config, platform::Clock& clock,
                          std::stop_token stop);

// The two commands' bodies.
bool get_activity_reporting(ActivityState& state);
[[nodiscard]] Result<> set_activity_reporting(ActivityState& state, bool enabled);

}  // namespace velmoran::app::settings
