/*
 * Deletes daily logs that have outlived their retention and tightens the mode of those that stay.
 * log_prune_loop asks for the retention period on each round, turns the clock's time into a local
 * date and hands both to prune_log_dir. There the age comes from the file name, not from
 * timestamps: parse_daily_log_name yields a date and day_number makes it comparable. Files whose
 * names don't parse are left untouched.
 */
#include "app/data/log_prune.h"

#include <unistd.h>

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/fs/file_ops.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velmoran::app {

namespace fs = std::filesystem;

// Counts years from March, so that a leap day falls at the end of its year, and groups them into
// 400-year eras of 146097 days. For 1970-01-01 the year becomes 1969, era 4, year 369 of the era
// and day 306 of the year; that gives 584388 + 135080 - 719468 = 0.
std::int64_t day_number(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Plain division rounds toward zero. Year -1 must land in era -1 as its year 399, not in era 0
  // with a negative year.
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  y = m < 3 ? y - 1 : y;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t mp = m < 3 ? m + 9 : m - 3;
  const std::int64_t doy = floor_div(153 * mp + 2, 5) + d - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

std::optional<LocalDate> parse_daily_log_name(std::string_view name) {
  if (!core::text::is_valid_utf8(name) || !name.ends_with(".log")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = stem.find('-', start);
    parts.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Empty parts count too: "2025--03" splits into three and fails later, when its empty middle
  // part is parsed as a number.
  if (parts.size() != 3) return std::nullopt;
  // The limits make the casts below lossless. Calendar ranges aren't checked, so month 13 or day 0
  // passes.
  auto y =
      core::text::parse_plus_decimal(parts[0], static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
  auto m = core::text::parse_plus_decimal(parts[1], std::numeric_limits<std::uint32_t>::max());
  auto d = core::text::parse_plus_decimal(parts[2], std::numeric_limits<std::uint32_t>::max());
  if (!y || !m || !d) return std::nullopt;
  return LocalDate{static_cast<std::int32_t>(*y), static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*d)};
}

LocalDate local_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  return LocalDate{tm.tm_year + 1900, static_cast<std::uint32_t>(tm.tm_mon + 1),
                   static_cast<std::uint32_t>(tm.tm_mday)};
}

void prune_log_dir(const fs::path& log_dir, std::uint32_t retention_days, LocalDate today) {
  const std::int64_t today_n = day_number(today.year, today.month, today.day);
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto date = parse_daily_log_name(path.filename().string());
    if (!date) continue;
    const std::int64_t file_n = day_number(date->year, date->month, date->day);
    // With 7 days on 10 March, the file of 4 March stays (10 < 4 + 7) and that of 3 March goes (10
    // < 3 + 7 is false). Files dated in the future stay, and a retention of 0 removes today's as
    // well.
    if (today_n < file_n + static_cast<std::int64_t>(retention_days)) {
      (void)core::fs::tighten_file_mode(path);
    } else {
      ::unlink(path.c_str());
    }
  }
}

void log_prune_loop(const std::function<std::optional<std::uint32_t>()>& retention_days, const fs::path& log_dir,
                    platform::Clock& clock, std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    const auto days = retention_days();
    if (!days) {
      clock.sleep_for(600s, stop);
      continue;
    }
    prune_log_dir(log_dir, *days, local_date(clock.wall()));
    // Both sleeps get the stop token, and the loop tests it before starting another pass.
    clock.sleep_for(6h, stop);
  }
}

}  // namespace velmoran::app
