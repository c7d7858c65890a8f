#include "app/engine/bridge/stats.h"

#include <string>

#include "core/json/reader.h"

namespace velmoran::app::bridge {

namespace {

using core::json::Reader;
using Sample = core::traffic_stats::ConnectionSample;

// The frame is read once, in place: only the members a sample keeps are decoded, everything else
// is checked and skipped (a table of ten thousand connections is several megabytes, of which the
// samples keep a small part). A member given twice counts with its last value.

// A whole number of 0 or more; any other value reads as 0.
bool read_counter(Reader& r, std::uint64_t& out) {
  out = 0;
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.skip_value().has_value();
  const auto n = r.read_number("u64");
  if (!n) return false;
  if (n->kind == Reader::Number::Kind::Unsigned) out = n->u;
  return true;
}

// A text, or none for a value of another kind.
bool read_text(Reader& r, std::optional<std::string>& out) {
  out.reset();
  if (r.peek() != '"') return r.skip_value().has_value();
  std::string text;
  if (!r.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_metadata(Reader& r, std::optional<std::string>& host, std::optional<std::string>& ip) {
  host.reset();
  ip.reset();
  if (r.peek() != '{') return r.skip_value().has_value();
  if (!r.begin_object("metadata")) return false;
  std::string buffer;
  for (;;) {
    auto key = r.next_key(buffer);
    if (!key) return false;
    if (!*key) break;
    const std::string_view name = **key;
    if (!r.expect_colon()) return false;
    if (name == "host" ? !read_text(r, host) : name == "destinationIP" ? !read_text(r, ip) : !r.skip_value())
      return false;
  }
  return r.end_object().has_value();
}

// The first element of the chains when it is a text.
bool read_first_chain(Reader& r, std::optional<std::string>& node) {
  node.reset();
  if (r.peek() != '[') return r.skip_value().has_value();
  if (!r.begin_array("chains")) return false;
  for (bool first = true;; first = false) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) break;
    if (first ? !read_text(r, node) : !r.skip_value()) return false;
  }
  return r.end_array().has_value();
}

// One connection; none when it is not an object with an "id" text.
std::optional<Sample> read_sample(Reader& r) {
  if (r.peek() != '{' || !r.begin_object("a connection")) return std::nullopt;
  Sample s;
  std::optional<std::string> id, host, ip, node;
  std::string buffer;
  for (;;) {
    auto key = r.next_key(buffer);
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string name(**key);
    if (!r.expect_colon()) return std::nullopt;
    const bool read = name == "id"         ? read_text(r, id)
                      : name == "upload"   ? read_counter(r, s.upload)
                      : name == "download" ? read_counter(r, s.download)
                      : name == "metadata" ? read_metadata(r, host, ip)
                      : name == "chains"   ? read_first_chain(r, node)
                                           : r.skip_value().has_value();
    if (!read) return std::nullopt;
  }
  if (!r.end_object() || !id) return std::nullopt;
  s.id = std::move(*id);
  s.domain = host && !host->empty() ? std::move(*host) : ip && !ip->empty() ? std::move(*ip) : "unknown";
  s.node = node ? std::move(*node) : "unknown";
  return s;
}

}  // namespace

std::optional<std::vector<Sample>> parse_stats_frame(std::string_view frame) {
  Reader r(frame);
  if (r.peek() != '{' || !r.begin_object("a table")) return std::nullopt;
  std::optional<std::vector<Sample>> samples;
  std::string buffer;
  for (;;) {
    auto key = r.next_key(buffer);
    if (!key) return std::nullopt;
    if (!*key) break;
    const bool connections = **key == "connections";
    if (!r.expect_colon()) return std::nullopt;
    if (!connections) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    samples.reset();
    if (r.peek() != '[') {  // null or anything else: no list, unless a later member gives one
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    if (!r.begin_array("connections")) return std::nullopt;
    samples.emplace();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      auto sample = read_sample(r);
      if (!sample) return std::nullopt;
      samples->push_back(std::move(*sample));
    }
    if (!r.end_array()) return std::nullopt;
  }
  if (!r.end_object() || !r.finish()) return std::nullopt;
  return samples;
}

}  // namespace velmoran::app::bridge
