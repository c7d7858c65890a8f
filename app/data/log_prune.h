#pragma once
// Removes daily log files older than the retention period and keeps the others private.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app/platform/clock/clock.h"

namespace velmoran::app {

struct LocalDate {
  std::int32_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Days since 1970-01-01 of a proleptic Gregorian date (no range checks on month or day).
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t day);

// The date of a daily log file name ("2025-03-10.log"; "+2025-3-3.log" too), or none.
std::optional<LocalDate> parse_daily_log_name(std::string_view name);

// The local date of a wall-clock time (UTC when the local conversion fails).
LocalDate local_date(std::chrono::system_clock::time_point t);

void prune_log_dir(const std::filesystem::path& log_dir, std::uint32_t retention_days, LocalDate today);

// Prunes the daily logs of `log_dir` now and then every six hours with the retention period that
// `retention_days` answers (the stored one); while it answers none (no application state yet) it
// looks again every 600 s. Returns only when `stop` is requested.
void log_prune_loop(const std::function<std::optional<std::uint32_t>()>& retention_days,
                    const std::filesystem::path& log_dir, platform::Clock& clock, std::stop_token stop);

}  // namespace velmoran::app
