/*
 * Turns one JSON frame listing an engine's connections into the text the page gets, either the
 * whole table or just what changed since the last one sent. A frame is first cut into source
 * texts, then the shown connections are decoded into rows, and rows without a process are looked
 * up in the process cache before the result is written. The cache never waits: a lookup runs on a
 * background thread and its answer is picked up by a later frame. Between updates,
 * ConnectionRowsSent holds the rows the next difference is taken against. Neither the cache nor
 * those rows lock themselves here, so calls that share them must not overlap.
 */
#include "app/engine/bridge/connections.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/engine/bridge/json_access.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmoran::app::bridge {

using Json = nlohmann::json;

namespace {

using json_access::member;
using json_access::text;

// Leaves the port untouched; connection_lookup_key fills it in later. Null or text that is neither
// an IPv4 nor an IPv6 address gives none.
std::optional<SocketAddress> parse_ip(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  SocketAddress a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s->c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s->c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  return a;
}

bool loopback(const SocketAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

// Takes a number or a decimal string, with one leading plus allowed: 443, "443" and "+443" all
// give 443. Zero, anything above 65535 and other JSON types give none.
std::optional<std::uint16_t> port_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned() || v->is_number_integer()) {
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
    n = v->get<std::uint64_t>();
  } else if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    // Ten digits at most keep the value under 64 bits (9999999999 fits), so from_chars below
    // cannot overflow and its result needs no check.
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::from_chars(s.data(), s.data() + s.size(), n);
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Reads exactly `count` digits, or answers -1 at the first other character, signs and spaces
// included. It does not check bounds: the caller must know that at + count lies within the text.
int digits(std::string_view s, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Rounds towards minus infinity, where plain division would put years before 0 into the wrong
  // 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves the zero to 1970. For 1970-01-01:
  // era 4, yoe 369, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Gives a key only to a connection whose process can be sought on this machine: TCP, both ends on
// loopback, both ports known, and accepted by an HTTP or SOCKS inbound. Everything else gives
// none, and its row simply stays without a process.
std::optional<ConnectionLookupKey> connection_lookup_key(std::string_view id, const Json& metadata) {
  if (id.empty()) return std::nullopt;
  auto source = parse_ip(text(metadata, "sourceIP"));
  auto inbound = parse_ip(text(metadata, "inboundIP"));
  if (!source || !inbound || !loopback(*source) || !loopback(*inbound)) return std::nullopt;
  const auto sport = port_of(member(metadata, "sourcePort"));
  const auto iport = port_of(member(metadata, "inboundPort"));
  if (!sport || !iport) return std::nullopt;
  const std::string* network = text(metadata, "network");
  if (network == nullptr || *network != "tcp") return std::nullopt;
  const std::string* type = text(metadata, "type");
  if (type == nullptr || (*type != "HTTP" && *type != "HTTPS" && *type != "Socks4" && *type != "Socks5"))
    return std::nullopt;
  source->port = *sport;
  inbound->port = *iport;
  return ConnectionLookupKey{std::string(id), *source, *inbound};
}

// Strict: the whole text must match, a space in place of the T is refused, and so is a leap second
// (:60). Times before 1970 give a negative result, which build_row turns away.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
  // Twenty characters is the shortest form, as in 2024-01-01T00:00:00Z. This length is what makes
  // the fixed positions read below, up to index 18, safe to index.
  if (s.size() < 20 || !std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = month == 2 && leap ? 29 : kDays[month - 1];
  if (day > month_days) return std::nullopt;
  std::size_t i = 19;
  int millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Digits past the third are cut off, not rounded, and missing ones count as zero: .5 gives 500
    // and .123987 gives 123.
    for (std::size_t k = 0; k < 3; ++k) millis = millis * 10 + (start + k < i ? s[start + k] - '0' : 0);
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    // The offset must be exactly six characters and end the text, which also keeps the reads at i
    // + 1 to i + 5 in bounds.
    if (i + 6 != s.size() || s[i + 3] != ':') return std::nullopt;
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus its offset is UTC: 08:00 at +08:00 becomes 00:00, and 20:00 at -04:00 becomes
  // 00:00 of the next day.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// ---- the process cache ----

struct ConnectionProcessCache::Slot {
  // Guards the two members below, which the background task writes and collect_locked reads. The
  // task holds its own reference to the slot, so it can still finish after the cache is gone.
  std::mutex mu;
  bool ended = false;
  std::optional<ConnectionProcessMap> result;
};

ConnectionProcessCache::ConnectionProcessCache(ConnectionProcessResolver resolver, platform::Clock& clock)
    : resolver_(std::move(resolver)), clock_(clock) {}

ConnectionProcessCache::~ConnectionProcessCache() = default;

// Takes over the answer of a finished lookup and frees the place for the next one; with no lookup,
// or one still running, it changes nothing.
void ConnectionProcessCache::collect_locked(const std::vector<ConnectionLookupKey>& wanted) {
  if (!pending_) return;
  std::optional<ConnectionProcessMap> result;
  {
    std::lock_guard lock(pending_->mu);
    if (!pending_->ended) return;  // still running
    result = std::move(pending_->result);
  }
  pending_.reset();
  const std::set<ConnectionLookupKey> wanted_set(wanted.begin(), wanted.end());
  // Connections may have closed while the lookup ran. Their answers are dropped first, so a lookup
  // that found only closed connections counts as a miss.
  if (result) std::erase_if(*result, [&](const auto& entry) { return !wanted_set.contains(entry.first); });
  if (result && !result->empty()) {
    misses_ = 0;
    for (auto& [key, process] : *result) cache_.insert_or_assign(key, std::move(process));
  } else if (misses_ < 255) {
    ++misses_;
  }
}

// Answers with a copy of what is known now. The order matters: the finished answer is collected
// first, then connections no longer wanted are forgotten, and only keys still unknown after that
// can start a new lookup.
ConnectionProcessMap ConnectionProcessCache::resolve_locked(const std::vector<ConnectionLookupKey>& wanted) {
  collect_locked(wanted);
  const std::set<ConnectionLookupKey> wanted_set(wanted.begin(), wanted.end());
  std::erase_if(cache_, [&](const auto& entry) { return !wanted_set.contains(entry.first); });
  std::vector<ConnectionLookupKey> unknown;
  for (const auto& key : wanted)
    if (!cache_.contains(key)) unknown.push_back(key);
  if (unknown.empty()) {
    misses_ = 0;
  } else if (!pending_ && resolver_) {
    const auto now = clock_.monotonic();
    // Lookups start at least 5 s apart, or 10 s after three misses in a row. A useful answer, or a
    // table with nothing unknown, sets the count back to 0.
    const auto spacing = std::chrono::seconds(misses_ >= 3 ? 10 : 5);
    const bool due =
        !last_started_ ||
        (now >= *last_started_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_started_) >= spacing);
    if (due) {
      // Set before the start is tried, so a failed start also waits out the spacing instead of
      // being tried again on each frame.
      last_started_ = now;
      auto slot = std::make_shared<Slot>();
      try {
        const bool started = platform::background_threads().spawn(
            [slot, resolver = resolver_, keys = std::move(unknown)](std::stop_token stop) mutable {
              // The resolver runs before the lock is taken; otherwise collect_locked would block
              // on the slot for as long as the lookup lasts.
              auto answer = resolver(std::move(keys), stop);
              std::lock_guard lock(slot->mu);
              slot->result = std::move(answer);
              slot->ended = true;
            });
        // Kept only when the task really started: a slot without a task would never end and would
        // hold back every later lookup.
        if (started) pending_ = std::move(slot);
      } catch (const std::exception& e) {
        platform::log::warn("connection-process-lookup not started: {}", e.what());
      }
    }
  }
  return cache_;
}

// ---- the payload ----

// One connection of the table as the page gets it. Named outside the anonymous namespace: the rows
// last sent (ConnectionRowsSent, declared in the header) keep them.
namespace connection_rows {
struct Row {
  // None when the start is missing, unreadable, before 1970 or later than the given time.
  std::optional<std::uint64_t> elapsed_ms;
  std::string id, host, rule, chains, network, kind, process, process_path;
  std::uint64_t up = 0, down = 0;
};
}  // namespace connection_rows

namespace {

using connection_rows::Row;

// Tolerates missing members, which leave their fields empty or 0.
Row build_row(const Json& element, std::int64_t now_ms) {
  Row r;
  // An element that is no object still gets an empty row, so row indexes keep matching those of
  // the source texts.
  if (!element.is_object()) return r;
  static const Json kEmpty = Json::object();
  const Json* md = member(element, "metadata");
  const Json& metadata = md != nullptr && md->is_object() ? *md : kEmpty;

  const std::string* host = text(metadata, "host");
  if (host != nullptr && !host->empty())
    r.host = *host;
  else if (const std::string* ip = text(metadata, "destinationIP"))
    r.host = *ip;
  // The colon is written even when the host or the port is missing, and an IPv6 address gets no
  // brackets: example.com:443, but ::1:443.
  r.host += ':';
  if (const std::string* port = text(metadata, "destinationPort")) r.host += *port;

  if (const std::string* id = text(element, "id")) r.id = *id;
  if (const std::string* path = text(metadata, "processPath")) r.process_path = *path;
  const std::string* process = text(metadata, "process");
  if (process != nullptr && !process->empty()) {
    r.process = *process;
  } else {
    // Without a name, the last part of the path stands in, for either kind of separator:
    // /usr/bin/curl gives curl, and a path without separators is used whole.
    const auto cut = r.process_path.find_last_of("/\\");
    r.process = cut == std::string::npos ? r.process_path : r.process_path.substr(cut + 1);
  }
  if (const std::string* rule = text(element, "rule")) r.rule = *rule;
  if (const std::string* payload = text(element, "rulePayload")) {
    r.rule += ' ';
    r.rule += *payload;
  }
  if (const Json* chains = member(element, "chains"); chains != nullptr && chains->is_array()) {
    // Cleared only once a string was written, so skipped elements leave no stray arrow.
    bool first = true;
    for (const Json& c : *chains) {
      if (!c.is_string()) continue;
      if (!first) r.chains += " \u2192 ";
      r.chains += c.get_ref<const std::string&>();
      first = false;
    }
  }
  r.up = json_access::whole(member(element, "upload")).value_or(0);
  r.down = json_access::whole(member(element, "download")).value_or(0);
  if (const std::string* network = text(metadata, "network")) r.network = *network;
  if (const std::string* kind = text(metadata, "type")) r.kind = *kind;
  if (const std::string* start = text(element, "start")) {
    const auto start_ms = parse_rfc3339_millis(*start);
    // The second condition keeps a start ahead of the clock from turning into a huge unsigned age.
    if (start_ms && *start_ms >= 0 && now_ms >= *start_ms)
      r.elapsed_ms = static_cast<std::uint64_t>(now_ms - *start_ms);
  }
  return r;
}

}  // namespace

namespace {

struct Table {
  std::vector<Row> rows;
  std::size_t total = 0;  // connections the frame listed
  std::optional<std::uint64_t> upload_total, download_total, memory;
};

// What the payload reads of a frame: the text of the first kConnectionRowLimit connections, their
// number, and the totals. The connections past the cut are checked and counted, never decoded: in a
// table of ten thousand they are nine tenths of the text.
struct TableText {
  // Views into the frame, not copies: the frame must outlive them.
  std::vector<std::string_view> shown;  // the source text of each connection sent
  std::size_t total = 0;
  std::optional<std::string_view> upload_total, download_total, memory;
};

// None when the frame is not JSON. A frame that is JSON but no object lists nothing.
std::optional<TableText> skim_table(std::string_view frame) {
  using core::json::Status;
  core::json::Reader reader(frame);
  TableText table;
  if (reader.peek() != '{') {
    if (!reader.skip_value() || !reader.finish()) return std::nullopt;
    return table;
  }
  // Keeps a member's source text; a member given twice counts as its last value, as a decoded
  // object keeps it.
  const auto keep_raw = [&](std::optional<std::string_view>& out) -> Status {
    auto raw = reader.read_raw();
    if (!raw) return std::unexpected(raw.error());
    out = *raw;
    return {};
  };
  const Status read = reader.read_object("a table", [&](std::string_view name) -> Status {
    if (name == "uploadTotal") return keep_raw(table.upload_total);
    if (name == "downloadTotal") return keep_raw(table.download_total);
    if (name == "memory") return keep_raw(table.memory);
    if (name != "connections") return reader.skip_value();
    // Starting afresh makes a repeated "connections" count as its last value, even when that one
    // is null.
    table.shown.clear();
    table.total = 0;
    // null (no connections) or anything else: none listed
    if (reader.peek() != '[') return reader.skip_value();
    return reader.read_array("connections", [&]() -> Status {
      // The count goes up for every element, shown or not, so total ends as the full number while
      // `shown` stops at the limit.
      if (table.total++ >= kConnectionRowLimit) return reader.skip_value();
      auto raw = reader.read_raw();
      if (!raw) return std::unexpected(raw.error());
      table.shown.push_back(*raw);
      return {};
    });
  });
  // An error anywhere, even past the row limit, discards the whole frame; a partial table would
  // make the missing connections look closed.
  if (!read || !reader.finish()) return std::nullopt;
  return table;
}

// Parses without exceptions. A total the frame did not give stays none and is written as null.
std::optional<std::uint64_t> whole_of(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return json_access::whole(Json::parse(*text, nullptr, false));
}

// Works in two passes so that the cache is asked once per frame: the first builds the rows and
// gathers the keys of those without a process, the second fills in what the cache knows. A null
// cache skips the lookup.
std::optional<Table> read_table(std::string_view frame, std::int64_t now_ms, ConnectionProcessCache* locked_cache) {
  const auto text = skim_table(frame);
  if (!text) return std::nullopt;
  Table table;
  table.total = text->total;
  table.upload_total = whole_of(text->upload_total);
  table.download_total = whole_of(text->download_total);
  table.memory = whole_of(text->memory);

  std::vector<Row>& rows = table.rows;
  rows.reserve(text->shown.size());
  std::vector<ConnectionLookupKey> wanted;
  std::set<ConnectionLookupKey> seen;  // `wanted` holds each key once
  std::vector<std::pair<std::size_t, ConnectionLookupKey>> awaiting;
  for (std::size_t i = 0; i < text->shown.size(); ++i) {
    const Json element = Json::parse(text->shown[i], nullptr, false);
    if (element.is_discarded()) return std::nullopt;
    rows.push_back(build_row(element, now_ms));
    Row& r = rows.back();
    if (locked_cache != nullptr && r.process.empty() && r.process_path.empty() && element.is_object()) {
      const Json* md = member(element, "metadata");
      if (md == nullptr || !md->is_object()) continue;
      if (auto key = connection_lookup_key(r.id, *md)) {
        // Rows that share a key each wait for the answer, but the key is asked for once.
        if (seen.insert(*key).second) wanted.push_back(*key);
        awaiting.emplace_back(i, std::move(*key));
      }
    }
  }
  if (locked_cache != nullptr) {
    // Called even when nothing is wanted, since this is also what clears old entries and collects
    // a finished lookup. Rows whose key is not known yet keep empty names until a later frame.
    const ConnectionProcessMap known = locked_cache->resolve_locked(wanted);
    for (const auto& [index, key] : awaiting) {
      if (const auto it = known.find(key); it != known.end()) {
        rows[index].process = it->second.name;
        rows[index].process_path = it->second.path;
      }
    }
  }
  return table;
}

// Members go out in byte order of their names, so a new one has to be written at its sorted place.
void write_row(core::json::Writer& out, const Row& r) {
  out.begin_object();
  out.key("chains");
  out.string(r.chains);
  out.key("down");
  out.unsigned_integer(r.down);
  out.key("elapsed_ms");
  if (r.elapsed_ms)
    out.unsigned_integer(*r.elapsed_ms);
  else
    out.null();
  out.key("host");
  out.string(r.host);
  out.key("id");
  out.string(r.id);
  out.key("kind");
  out.string(r.kind);
  out.key("network");
  out.string(r.network);
  out.key("process");
  out.string(r.process);
  out.key("process_path");
  out.string(r.process_path);
  out.key("rule");
  out.string(r.rule);
  out.key("up");
  out.unsigned_integer(r.up);
  out.end_object();
}

void write_total(core::json::Writer& out, const char* key, const std::optional<std::uint64_t>& v) {
  out.key(key);
  if (v)
    out.unsigned_integer(*v);
  else
    out.null();
}

// The whole table; `at_ms` is written when given. Members in byte order of their names.
std::string write_table(const Table& table, std::optional<std::int64_t> at_ms) {
  core::json::Writer out(core::json::Layout::Compact);
  out.begin_object();
  if (at_ms) {
    out.key("at_ms");
    out.signed_integer(*at_ms);
  }
  write_total(out, "download_total", table.download_total);
  write_total(out, "memory", table.memory);
  out.key("rows");
  out.begin_array();
  for (const Row& r : table.rows) write_row(out, r);
  out.end_array();
  // Present only when rows were cut off; it carries the full number of connections, not the number
  // left out.
  if (table.total > kConnectionRowLimit) {
    out.key("truncated");
    out.unsigned_integer(table.total);
  }
  write_total(out, "upload_total", table.upload_total);
  out.end_object();
  return out.take();
}

// Whether a row differs from the one sent before in anything but its age, which the page moves on.
bool same_but_age(const Row& a, const Row& b) {
  // Ages of 1000 and 2000 ms count as equal, but a change between an age and none does not, since
  // the page cannot work that out by itself.
  return a.id == b.id && a.host == b.host && a.rule == b.rule && a.chains == b.chains && a.network == b.network &&
         a.kind == b.kind && a.process == b.process && a.process_path == b.process_path && a.up == b.up &&
         a.down == b.down && a.elapsed_ms.has_value() == b.elapsed_ms.has_value();
}

}  // namespace

// Keeps no state and writes no at_ms: each call gives the whole table.
std::optional<std::string> build_connections_payload(std::string_view frame, std::int64_t now_ms,
                                                     ConnectionProcessCache* locked_cache) {
  const auto table = read_table(frame, now_ms, locked_cache);
  if (!table) return std::nullopt;
  return write_table(*table, std::nullopt);
}

struct ConnectionRowsSent::Rows {
  std::unordered_map<std::string, connection_rows::Row> by_id;
};

ConnectionRowsSent::ConnectionRowsSent() = default;
ConnectionRowsSent::~ConnectionRowsSent() = default;

// For rows a and b sent before, and now b with new counters and a new c, "changed" holds b and c,
// "closed" holds a and "count" is 2. A frame that cannot be read gives none and leaves `sent` as
// it was.
std::optional<std::string> build_connections_update(std::string_view frame, std::int64_t now_ms,
                                                    ConnectionRowsSent& sent, ConnectionProcessCache* locked_cache) {
  auto table = read_table(frame, now_ms, locked_cache);
  if (!table) return std::nullopt;
  auto next = std::make_unique<ConnectionRowsSent::Rows>();
  next->by_id.reserve(table->rows.size());
  bool named = true;  // every row has an id of its own
  // try_emplace refuses a repeated id. One empty or repeated id is enough to make differences by
  // id meaningless for the whole table.
  for (const Row& r : table->rows) named = named && !r.id.empty() && next->by_id.try_emplace(r.id, r).second;
  // The whole table goes out the first time, when ids cannot be relied on, and again after
  // kConnectionUpdatesPerTable differences in a row.
  const bool whole = !named || !sent.rows_ || sent.updates_ >= kConnectionUpdatesPerTable;
  if (whole) {
    // Without usable ids nothing is kept, so the next call sends a whole table too.
    sent.rows_ = named ? std::move(next) : nullptr;
    sent.updates_ = 0;
    return write_table(*table, now_ms);
  }

  core::json::Writer out(core::json::Layout::Compact);
  out.begin_object();
  out.key("at_ms");
  out.signed_integer(now_ms);
  out.key("changed");
  out.begin_array();
  // Refers into sent.rows_, which must therefore not be replaced until both loops below are done.
  const auto& before = sent.rows_->by_id;
  for (const Row& r : table->rows) {
    const auto it = before.find(r.id);
    if (it == before.end() || !same_but_age(it->second, r)) write_row(out, r);
  }
  out.end_array();
  out.key("closed");
  out.begin_array();
  // The order of the closed ids is that of the hash map and means nothing. A connection pushed
  // past the row limit is listed here too, although it may still be open.
  for (const auto& [id, _] : before)
    if (!next->by_id.contains(id)) out.string(id);
  out.end_array();
  out.key("count");
  // The rows now shown, so at most the limit; the full number is in "truncated".
  out.unsigned_integer(table->rows.size());
  write_total(out, "download_total", table->download_total);
  write_total(out, "memory", table->memory);
  if (table->total > kConnectionRowLimit) {
    out.key("truncated");
    out.unsigned_integer(table->total);
  }
  write_total(out, "upload_total", table->upload_total);
  out.end_object();
  // Unchanged rows are replaced as well, though they were not sent; only their age can differ, and
  // that is not compared.
  sent.rows_ = std::move(next);
  ++sent.updates_;
  return out.take();
}

}  // namespace velmoran::app::bridge
