#pragma once
// A JSON object from arbitrary names to values of one type, for std::map and std::unordered_map
// keyed by std::string.
// Reading: keys are read with the reader's rules; a name given twice keeps its later value;
// type errors say "a map".
// Writing: names in the order of their bytes (unsigned), so the same map always gives the same
// text whatever container holds it.
#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core::json {

namespace detail {
template <class Map>
constexpr bool byte_ordered() {
  if constexpr (requires { typename Map::key_compare; })
    return std::is_same_v<typename Map::key_compare, std::less<std::string>> ||
           std::is_same_v<typename Map::key_compare, std::less<>>;
  else
    return false;
}
template <class Map>
inline constexpr bool kByteOrdered = byte_ordered<Map>();
}  // namespace detail

template <class Map>
Codec<Map> map_codec(Codec<typename Map::mapped_type> value) {
  static_assert(std::is_same_v<typename Map::key_type, std::string>, "map_codec needs string keys");
  Codec<Map> c;
  c.read = [value](Reader& r, Map& out) -> Status {
    if (auto s = r.begin_object("a map"); !s) return s;
    out.clear();
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto s = r.expect_colon(); !s) return s;
      typename Map::mapped_type v{};
      if (auto s = value.read(r, v); !s) return s;
      out.insert_or_assign(std::move(**key), std::move(v));
    }
    return r.end_object();
  };
  c.write = [value](Writer& w, const Map& map) {
    w.begin_object();
    // std::string's ordering compares bytes as unsigned, so a std::map with the default
    // comparison is already in the written order.
    if constexpr (detail::kByteOrdered<Map>) {
      for (const auto& [name, v] : map) {
        w.key(name);
        value.write(w, v);
      }
    } else {
      std::vector<const typename Map::value_type*> entries;
      entries.reserve(map.size());
      for (const auto& e : map) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* e : entries) {
        w.key(e->first);
        value.write(w, e->second);
      }
    }
    w.end_object();
  };
  return c;
}

}  // namespace velmoran::core::json
