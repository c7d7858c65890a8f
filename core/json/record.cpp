/*
 * Supplies the ready-made codecs for strings, booleans and numbers, plus the error helpers that
 * Record calls while reading. Each codec pairs a read function with a write function, and
 * CodecTraits in the header hands most of them out as defaults. The helpers build an error from
 * the reader they are given, so callers invoke them while it still stands where the problem was
 * found.
 */
#include "core/json/record.h"

#include <limits>

#include <fmt/core.h>

namespace velmoran::core::json {

namespace {

// The read function keeps type_name as a view, not a copy, so its characters must outlive the
// codec; the string literals passed below do.
template <class U>
Codec<U> unsigned_codec(std::string_view type_name) {
  Codec<U> c;
  c.read = [type_name](Reader& r, U& out) -> Status {
    std::uint64_t v = 0;
    // The bound is U's own maximum, 255 for u8, so the cast below loses no bits from a value
    // within it.
    if (auto s = r.read_unsigned(v, std::numeric_limits<U>::max(), type_name); !s) return s;
    out = static_cast<U>(v);
    return {};
  };
  c.write = [](Writer& w, const U& v) { w.unsigned_integer(v); };
  return c;
}

}  // namespace

Codec<std::string> string_codec() {
  return {[](Reader& r, std::string& out) { return r.read_string(out); },
          [](Writer& w, const std::string& v) { w.string(v); }};
}

Codec<bool> bool_codec() {
  return {[](Reader& r, bool& out) { return r.read_bool(out); }, [](Writer& w, const bool& v) { w.boolean(v); }};
}

Codec<std::uint8_t> u8_codec() { return unsigned_codec<std::uint8_t>("u8"); }
Codec<std::uint16_t> u16_codec() { return unsigned_codec<std::uint16_t>("u16"); }
Codec<std::uint32_t> u32_codec() { return unsigned_codec<std::uint32_t>("u32"); }
Codec<std::uint64_t> u64_codec() { return unsigned_codec<std::uint64_t>("u64"); }
// Shares its C++ type with u64_codec, which is the default, so a field wanting this name must be
// given the codec explicitly.
Codec<std::uint64_t> usize_codec() { return unsigned_codec<std::uint64_t>("usize"); }

Codec<std::int64_t> i64_codec() {
  return {[](Reader& r, std::int64_t& out) {
            return r.read_signed(out, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), "i64");
          },
          [](Writer& w, const std::int64_t& v) { w.signed_integer(v); }};
}

Codec<double> f64_codec() {
  return {[](Reader& r, double& out) { return r.read_float(out); }, [](Writer& w, const double& v) { w.floating(v); }};
}

namespace detail {

JsonError duplicate_field(Reader& r, std::string_view key) {
  r.peek();  // the position follows the whitespace after the key
  return r.error(fmt::format("duplicate field `{}`", key));
}

JsonError missing_field(Reader& r, std::string_view key) { return r.error(fmt::format("missing field `{}`", key)); }

JsonError invalid_length(Reader& r, std::size_t given, std::string_view expected) {
  return r.error(fmt::format("invalid length {}, expected {}", given, expected));
}

// Called once every field has taken a value and the array's end has not yet been seen.
Status refuse_extra_elements(Reader& r, ExtraElements mode, std::size_t given) {
  if (mode == ExtraElements::TrailingCharacters) return r.end_array();
  // Counting starts from the values already read: with given 3 and two more skipped, the message
  // says "invalid length 5".
  std::size_t total = given;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = r.skip_value(); !s) return s;
    ++total;
  }
  if (total == given) return r.end_array();
  if (auto s = r.end_array(); !s) return s;
  return std::unexpected(invalid_length(r, total, "fewer elements in array"));
}

}  // namespace detail

}  // namespace velmoran::core::json
