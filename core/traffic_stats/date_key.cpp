/*
 * Converts between clock times, ten-byte date keys and day numbers counted from 1970-01-01. Window
 * arithmetic goes through day numbers: the cutoff is found by parsing a key, subtracting days and
 * formatting the result, so month lengths and leap years matter only in the conversions. Parsing
 * and formatting both refuse dates outside the years 1 to 9999.
 */
#include "core/traffic_stats/date_key.h"

#include <time.h>

#include <fmt/core.h>

namespace velmoran::core::traffic_stats {

namespace {

constexpr std::int64_t kFirstYear = 1;
constexpr std::int64_t kLastYear = 9999;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Treating January and February as the end of the previous year puts the leap day last, so the
  // day-of-year formula below needs no leap test.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * 1 + 2) / 5 gives the 31 days before April and (153 * 2 + 2) / 5
  // the 61 before May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year, month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The last term keeps the final day of an era in year 399: for doe 146096 the quotient would
  // otherwise be 146000 / 365 = 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::optional<std::int64_t> digits(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string local_date_key(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  ::tzset();
  if (::localtime_r(&secs, &tm) == nullptr) ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string local_date_key() { return local_date_key(std::chrono::system_clock::now()); }

std::optional<std::int64_t> parse_date_key(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  auto y = digits(key.substr(0, 4));
  auto m = digits(key.substr(5, 2));
  auto d = digits(key.substr(8, 2));
  // The month range must be tested before days_in_month runs, because that indexes a twelve-entry
  // table with m - 1.
  if (!y || !m || !d || *y < kFirstYear || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) {
    return std::nullopt;
  }
  return days_from_civil(*y, *m, *d);
}

std::optional<std::string> format_date_key(std::int64_t day_number) {
  if (day_number < days_from_civil(kFirstYear, 1, 1) || day_number > days_from_civil(kLastYear, 12, 31)) {
    return std::nullopt;
  }
  const Civil c = civil_from_days(day_number);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string day_window_cutoff(std::string_view today) {
  auto day = parse_date_key(today);
  if (!day) return {};
  auto cutoff = format_date_key(*day - (kDayWindowDates - 1));
  return cutoff ? *cutoff : std::string(today);
}

}  // namespace velmoran::core::traffic_stats
