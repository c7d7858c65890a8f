#include "app/engine/bridge/stats.h"

#include <string>
#include <utility>

#include "core/json/reader.h"

namespace velmoran::app::bridge {

namespace {

using core::json::Reader;
using core::json::Status;
using Sample = core::traffic_stats::ConnectionSample;

// The frame is read once, in place: only the members a sample keeps are decoded, everything else
// is checked and skipped (a table of ten thousand connections is several megabytes, of which the
// samples keep a small part). A member given twice counts with its last value.

// A whole number of 0 or more; any other value reads as 0.
Status read_counter(Reader& r, std::uint64_t& out) {
  out = 0;
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.skip_value();
  const auto n = r.read_number("u64");
  if (!n) return std::unexpected(n.error());
  if (n->kind == Reader::Number::Kind::Unsigned) out = n->u;
  return {};
}

// A text, or none for a value of another kind.
Status read_text(Reader& r, std::optional<std::string>& out) {
  out.reset();
  if (r.peek() != '"') return r.skip_value();
  std::string text;
  if (auto s = r.read_string(text); !s) return s;
  out = std::move(text);
  return {};
}

Status read_metadata(Reader& r, std::optional<std::string>& host, std::optional<std::string>& ip) {
  host.reset();
  ip.reset();
  if (r.peek() != '{') return r.skip_value();
  return r.read_object("metadata", [&](std::string_view name) {
    return name == "host" ? read_text(r, host) : name == "destinationIP" ? read_text(r, ip) : r.skip_value();
  });
}

// The first element of the chains when it is a text.
Status read_first_chain(Reader& r, std::optional<std::string>& node) {
  node.reset();
  if (r.peek() != '[') return r.skip_value();
  bool first = true;
  return r.read_array("chains", [&] {
    const bool was_first = std::exchange(first, false);
    return was_first ? read_text(r, node) : r.skip_value();
  });
}

// One connection; none when it is not an object with an "id" text.
std::optional<Sample> read_sample(Reader& r) {
  if (r.peek() != '{') return std::nullopt;
  Sample s;
  std::optional<std::string> id, host, ip, node;
  const Status read = r.read_object("a connection", [&](std::string_view name) {
    return name == "id"         ? read_text(r, id)
           : name == "upload"   ? read_counter(r, s.upload)
           : name == "download" ? read_counter(r, s.download)
           : name == "metadata" ? read_metadata(r, host, ip)
           : name == "chains"   ? read_first_chain(r, node)
                                : r.skip_value();
  });
  if (!read || !id) return std::nullopt;
  s.id = std::move(*id);
  s.domain = host && !host->empty() ? std::move(*host) : ip && !ip->empty() ? std::move(*ip) : "unknown";
  s.node = node ? std::move(*node) : "unknown";
  return s;
}

}  // namespace

std::optional<std::vector<Sample>> parse_stats_frame(std::string_view frame) {
  Reader r(frame);
  if (r.peek() != '{') return std::nullopt;
  std::optional<std::vector<Sample>> samples;
  const Status read = r.read_object("a table", [&](std::string_view name) -> Status {
    if (name != "connections") return r.skip_value();
    samples.reset();
    // null or anything else: no list, unless a later member gives one
    if (r.peek() != '[') return r.skip_value();
    samples.emplace();
    return r.read_array("connections", [&]() -> Status {
      auto sample = read_sample(r);
      if (!sample) return std::unexpected(r.error("a connection without an id"));
      samples->push_back(std::move(*sample));
      return {};
    });
  });
  if (!read || !r.finish()) return std::nullopt;
  return samples;
}

}  // namespace velmoran::app::bridge
