#pragma once
// Local calendar dates as the traffic statistics key them: "%Y-%m-%d" with a four-digit year, so
// that comparing keys as byte strings is comparing dates.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::core::traffic_stats {

// Days kept by the statistics: today and the 29 dates before it.
inline constexpr std::int64_t kDayWindowDates = 30;

// The local date of `t` in the system's time zone (re-read on every call, so a change of zone is
// followed), as "2025-03-07". Falls back to UTC when the local conversion fails.
std::string local_date_key(std::chrono::system_clock::time_point t);
// Today's key.
std::string local_date_key();

// Days since 1970-01-01 of a key "YYYY-MM-DD" naming a real date of the years 0001 to 9999; none
// for any other text.
std::optional<std::int64_t> parse_date_key(std::string_view key);
// The key of a day number; none outside the years 0001 to 9999.
std::optional<std::string> format_date_key(std::int64_t day_number);

// The oldest key of the day window ending at `today`: today minus 29 days. The empty text when
// `today` is no date key (every key up to `today` then stays), `today` itself when the subtraction
// leaves the calendar.
std::string day_window_cutoff(std::string_view today);

// Whether a day key lies in the window [cutoff, today], comparing bytes.
inline bool in_day_window(std::string_view key, std::string_view cutoff, std::string_view today) {
  return key >= cutoff && key <= today;
}

}  // namespace velmoran::core::traffic_stats
