/*
 * Reads and writes the statistics document as compact JSON through record and map codecs that are
 * built once, in function-local statics. Reading uses the record for the whole document. Writing
 * takes two steps: the basis and each day are rendered to text, then assembled under top-level
 * keys written by hand. Those key names must therefore stay the same as the ones declared in
 * stats_record.
 */
#include "core/traffic_stats/stats_file.h"

#include "core/json/map_codec.h"
#include "core/json/record.h"

namespace velmoran::core::traffic_stats {

namespace {

using json::Codec;
using json::Reader;
using json::Status;
using json::Writer;

// A bucket value: exactly two unsigned 64-bit numbers, [up, down].
Codec<ByteCount> pair_codec() {
  Codec<ByteCount> c;
  c.read = [](Reader& r, ByteCount& out) -> Status {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (auto s = r.begin_array(kExpected); !s) return s;
    std::uint64_t* slots[] = {&out.up, &out.down};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // A short array is closed before the length error is made, so a syntax error at its end is
      // reported first. For [1] the loop stops with i at 1.
      if (!*more) {
        if (auto s = r.end_array(); !s) return s;
        return std::unexpected(json::detail::invalid_length(r, i, kExpected));
      }
      if (auto s = r.read_unsigned(*slots[i], UINT64_MAX, "u64"); !s) return s;
    }
    return r.end_array();  // a third value is "trailing characters"
  };
  c.write = [](Writer& w, const ByteCount& v) {
    w.begin_array();
    w.unsigned_integer(v.up);
    w.unsigned_integer(v.down);
    w.end_array();
  };
  return c;
}

const json::Record<ByteCount>& conn_basis_record() {
  static const auto r =
      json::Record<ByteCount>("ConnBasis").required("up", &ByteCount::up).required("down", &ByteCount::down);
  return r;
}

const Codec<BucketMap>& bucket_map_codec() {
  static const Codec<BucketMap> c = json::map_codec<BucketMap>(pair_codec());
  return c;
}

const json::Record<DayBuckets>& day_record() {
  static const auto r = json::Record<DayBuckets>("DayBuckets")
                            .required("domains", &DayBuckets::domains, bucket_map_codec())
                            .required("nodes", &DayBuckets::nodes, bucket_map_codec());
  return r;
}

const Codec<BasisMap>& basis_codec() {
  static const Codec<BasisMap> c = json::map_codec<BasisMap>(conn_basis_record().codec());
  return c;
}

// The order of the fields is also their position when the document is given as an array, so moving
// one changes how such input is read.
const json::Record<StatsDocument>& stats_record() {
  static const auto r = json::Record<StatsDocument>("StatsFile")
                            .defaulted("basis", &StatsDocument::basis, BasisMap{}, basis_codec())
                            .required("days", &StatsDocument::days, json::map_codec<DayMap>(day_record().codec()))
                            .defaulted("paused", &StatsDocument::paused, false)
                            .defaulted("rebaseline", &StatsDocument::rebaseline, false);
  return r;
}

}  // namespace

[[nodiscard]] std::expected<StatsDocument, JsonError> parse_stats_file(std::string_view text) {
  return stats_record().parse(text);
}

// Uses the same two steps as a caller that drops days, so both produce the same bytes for the same
// parts.
std::string serialize_stats_file(const StatsDocument& doc) { return assemble_stats_file(render_stats_parts(doc)); }

RenderedStats render_stats_parts(const StatsDocument& doc) {
  RenderedStats parts;
  {
    Writer w(json::Layout::Compact);
    basis_codec().write(w, doc.basis);
    parts.basis = w.take();
  }
  parts.days.reserve(doc.days.size());
  // The map iterates in ascending key order, so index 0 is the oldest day and skipping from the
  // front drops the oldest days first.
  for (const auto& [key, day] : doc.days)
    parts.days.emplace_back(key, day_record().to_text(day, json::Layout::Compact));
  parts.paused = doc.paused;
  parts.rebaseline = doc.rebaseline;
  return parts;
}

// The parts go in verbatim, so each must already be valid JSON. A skip_days at or past the number
// of days leaves an empty days object.
std::string assemble_stats_file(const RenderedStats& parts, std::size_t skip_days) {
  Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("basis");
  w.raw(parts.basis);
  w.key("days");
  w.begin_object();
  for (std::size_t i = skip_days; i < parts.days.size(); ++i) {
    w.key(parts.days[i].first);
    w.raw(parts.days[i].second);
  }
  w.end_object();
  w.key("paused");
  w.boolean(parts.paused);
  w.key("rebaseline");
  w.boolean(parts.rebaseline);
  w.end_object();
  return w.take();
}

// Rendering a default document, rather than spelling out the text, keeps this equal to what
// render_stats_parts gives for an empty basis.
std::string empty_basis_text() { return render_stats_parts(StatsDocument{}).basis; }

}  // namespace velmoran::core::traffic_stats
