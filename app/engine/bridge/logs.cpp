/*
 * Turns engine log records into numbered entries of a bounded in-memory cache and into lines of
 * one file per local date. Both paths judge a record with payload_of and type_of, so they accept
 * the same records; the cache keeps shortened texts, the file whole ones. Admission and snapshots
 * rely on the caller holding the cache's lock, while clear_log_cache locks for itself and must not
 * be called with the lock held. The JSON functions work on copies and need no lock.
 */
#include "app/engine/bridge/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/file_ops.h"
#include "core/json/writer.h"
#include "core/text/line_escape.h"

namespace velmoran::app::bridge {

using Json = nlohmann::json;

namespace {

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are passed over uncounted, and the loop stops at the lead byte
    // of character n + 1, so the last kept character has all its bytes. "aéb" with n = 2 stops at
    // byte 3 and gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) break;
    ++count;
  }
  return s.substr(0, i);
}

std::string cut_payload(const std::string& payload) {
  if (payload.size() <= kLogPayloadBytes) return payload;
  // The ellipsis takes three bytes in UTF-8, so the cut starts at 8189 and steps back to a lead
  // byte. A three-byte character at bytes 8188 to 8190 moves the cut to 8188: it is dropped whole
  // and the result has 8191 bytes.
  std::size_t cut = kLogPayloadBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;
  return payload.substr(0, cut) + "\u2026";
}

// The pointer leads into `record`, which must outlive its use. The kind is tested before get_ref,
// which throws for a value that is no string.
const std::string* payload_of(const Json& record) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find("payload");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string type_of(const Json& record) {
  const auto it = record.find("type");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("info");
}

void write_entries(core::json::Writer& w, const std::vector<LogEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("sequence");
    w.unsigned_integer(e.sequence);
    w.key("type");
    w.string(e.type);
    w.key("payload");
    w.string(e.payload);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::optional<LogEntry> admit_log_entry(LogCache& cache, std::uint64_t generation, const Json& record) {
  if (generation != cache.generation) return std::nullopt;
  const std::string* payload = payload_of(record);
  if (payload == nullptr) return std::nullopt;
  LogEntry e;
  // Counted only after both refusals, so a refused record leaves no gap in the numbers.
  e.sequence = ++cache.sequence;
  e.payload = cut_payload(*payload);
  e.type = first_chars(type_of(record), kLogTypeChars);
  cache.bytes += e.type.size() + e.payload.size();
  cache.entries.push_back(e);
  // One shortened entry is far below the byte limit, so the loop ends before it reaches the entry
  // just added.
  while (cache.entries.size() > kLogCacheEntries || cache.bytes > kLogCacheBytes) {
    const LogEntry& front = cache.entries.front();
    // Subtracted before the pop, because `front` refers to the element that pop_front destroys.
    cache.bytes -= front.type.size() + front.payload.size();
    cache.entries.pop_front();
  }
  return e;
}

LogSnapshot log_cache_snapshot(const LogCache& cache) {
  return LogSnapshot{{cache.entries.begin(), cache.entries.end()}, cache.sequence, cache.generation, cache.connected};
}

void clear_log_cache(LogCache& cache) {
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
  // Must go to 0 together with the entries; a leftover count would make later admissions evict too
  // early.
  cache.bytes = 0;
}

std::string log_entries_json(const std::vector<LogEntry>& entries) {
  core::json::Writer w(core::json::Layout::Compact);
  write_entries(w, entries);
  return w.take();
}

std::string log_snapshot_json(const LogSnapshot& s) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("entries");
  write_entries(w, s.entries);
  w.key("sequence");
  w.unsigned_integer(s.sequence);
  w.key("connected");
  w.boolean(s.connected);
  w.key("generation");
  w.unsigned_integer(s.generation);
  w.end_object();
  return w.take();
}

std::string log_status_json(bool connected, std::uint64_t generation) {
  // Doubled braces print as single ones, and fmt writes a bool as true or false, which is valid
  // JSON as it stands.
  return fmt::format(R"({{"connected":{},"generation":{}}})", connected, generation);
}

std::string LocalNow::date_text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

LocalNow local_now_parts(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch counts as the epoch itself, so the divisions below never see a
  // negative number.
  const std::int64_t seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) != nullptr) {
    return LocalNow{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                    fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec)};
  }
  // UTC: the time of day from the seconds, the civil date from the day number.
  const std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Years are counted from March here, so a leap day ends its year and January and February need
  // the year raised by one. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, thus day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
  return LocalNow{y, m, d, fmt::format("{:02}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60)};
}

DailyLogWriter::~DailyLogWriter() { close(); }

// May be called again, as fd_ is then -1. The emptied date and fd_ make the next write open a
// file.
void DailyLogWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  date_.clear();
}

void DailyLogWriter::write(std::string_view frame, std::chrono::system_clock::time_point now) {
  const Json record = Json::parse(frame, nullptr, false);
  if (record.is_discarded()) return;
  const std::string* payload = payload_of(record);
  if (payload == nullptr) return;
  const LocalNow local = local_now_parts(now);
  const std::string date = local.date_text();
  if (fd_ < 0 || date != date_) {
    if (!core::fs::ensure_private_dir(dir_)) return;
    // The next file is opened before the old one is closed, but close() runs whether or not that
    // worked: a line of the new date never lands in the old file.
    auto opened = core::fs::open_private_file(dir_ / (date + ".log"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
    close();
    if (!opened) return;  // the next line tries again
    // Descriptor and date are set together, only after a successful open, so date_ names the file
    // that fd_ writes to.
    fd_ = *opened;
    date_ = date;
  }
  // The engine's words are kept whole, but a line feed or another control character in them is
  // escaped: one record is always one line of the file.
  const std::string line = fmt::format("{} [{}] {}\n", local.time, core::text::escape_line_controls(type_of(record)),
                                       core::text::escape_line_controls(*payload));
  (void)core::fs::write_all_fd(fd_, line);
}

}  // namespace velmoran::app::bridge
