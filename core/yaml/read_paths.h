#pragma once
// The two ways read() takes a YAML text, for the reader itself and for the tests that hold them
// against each other. Not for other callers: read() chooses between them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/yaml/value.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml::detail {

// The reading through the parser library's events, with every rule of read(): what read() answers
// for a text that the block form reader leaves alone. The text must have passed read()'s own
// checks (UTF-8, no NUL, the leading marks).
[[nodiscard]] std::expected<Value, Error> read_through_events(std::string_view text, const ReadLimits& limits);

// The common form of configuration files read straight from the text: block mappings and
// sequences indented with spaces, plain and quoted scalars on one line, flow collections on one
// line, comments. Anything else (anchors, aliases, tags, block scalars, explicit keys, scalars over
// several lines, tabs, directives and document markers, a merge key) and anything the events reading
// would refuse make it answer nothing, and the events reading decides; where it answers a tree, the
// events reading makes the same one. The same checks of the text come first.
[[nodiscard]] std::optional<Value> read_block_form(std::string_view text, const ReadLimits& limits);

inline std::uint64_t mix_hash(std::uint64_t h, std::uint64_t x) {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// A hash of a key that agrees with operator== on every kind: equal values hash alike (0.0 and
// -0.0, every NaN), so one index serves text, number, boolean, null, tagged and collection keys.
inline std::uint64_t key_hash(const Value& v) {
  std::uint64_t h = static_cast<std::uint64_t>(v.kind()) + 1;
  switch (v.kind()) {
    case Kind::null: return h;
    case Kind::boolean: return mix_hash(h, *v.as_bool() ? 1 : 0);
    case Kind::integer:
      if (auto i = v.as_int()) return mix_hash(h, static_cast<std::uint64_t>(*i));
      return mix_hash(mix_hash(h, 1), *v.as_uint());
    case Kind::floating: {
      const double d = *v.as_float();
      if (std::isnan(d)) return mix_hash(h, 1);
      if (d == 0) return mix_hash(h, 0);
      return mix_hash(h, std::bit_cast<std::uint64_t>(d));
    }
    case Kind::string: return mix_hash(h, std::hash<std::string_view>{}(*v.as_string()));
    case Kind::sequence:
      for (const Value& item : v.items()) h = mix_hash(h, key_hash(item));
      return mix_hash(h, v.items().size());
    case Kind::mapping:
      for (const auto& e : v.entries()) h = mix_hash(mix_hash(h, key_hash(e.key)), key_hash(e.value));
      return mix_hash(h, v.entries().size());
    case Kind::tagged: return mix_hash(mix_hash(h, std::hash<std::string_view>{}(v.tag())), key_hash(v.inner()));
  }
  return h;
}

// Mappings with more entries than this check duplicate keys through a hash index.
inline constexpr std::size_t kIndexedMappingSize = 16;

}  // namespace velmoran::core::yaml::detail
