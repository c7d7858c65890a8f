#pragma once
// The statistics document, in memory and as the file traffic-stats.json: one compact JSON object
//   {"basis":{<id>:{"up":u,"down":d},...},
//    "days":{<date>:{"domains":{<name>:[up,down],...},"nodes":{<name>:[up,down],...}},...},
//    "paused":b,"rebaseline":b}
// Days are written in ascending key order; names inside basis, domains and nodes in ascending byte
// order (their order carries no meaning, sorting keeps the output the same for the same data).
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/json_error.h"

namespace velmoran::core::traffic_stats {

// Bytes uploaded and downloaded (per connection: the engine's cumulative counters).
struct ByteCount {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const ByteCount&) const = default;
};

// Domain or node name → bytes of one day.
using BucketMap = std::unordered_map<std::string, ByteCount>;

struct DayBuckets {
  BucketMap domains;
  BucketMap nodes;
};

// Date key → that day's buckets, oldest first (keys compared as bytes).
using DayMap = std::map<std::string, DayBuckets>;
// Connection id → its counters in the last recorded frame.
using BasisMap = std::unordered_map<std::string, ByteCount>;

struct StatsDocument {
  BasisMap basis;
  DayMap days;
  bool paused = false;
  bool rebaseline = false;
};

// Reads the file strictly: `days` is required, the other keys default (empty, false, false);
// unknown keys are skipped; a field given twice in the document, a basis entry or a day is an
// error, while a repeated name inside a map keeps the later value; every record may also be an
// array of its fields in order; a bucket value is exactly [up, down]; nothing may follow.
[[nodiscard]] std::expected<StatsDocument, JsonError> parse_stats_file(std::string_view text);

// The exact bytes of the file.
std::string serialize_stats_file(const StatsDocument& doc);

// The file assembled from parts already in compact JSON form: the basis object and each day's
// object under its key, in the order given. Lets a caller measure the document as it drops days
// without writing every part again.
struct RenderedStats {
  std::string basis;
  std::vector<std::pair<std::string, std::string>> days;  // key, compact object
  bool paused = false;
  bool rebaseline = false;
};
RenderedStats render_stats_parts(const StatsDocument& doc);
// The file from the parts, leaving out the first `skip_days` days.
std::string assemble_stats_file(const RenderedStats& parts, std::size_t skip_days = 0);
// The basis part of an empty basis.
std::string empty_basis_text();

}  // namespace velmoran::core::traffic_stats
