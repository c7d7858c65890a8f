/*
 * Turns YAML value trees into JSON trees and back, by recursion in both directions. The walks are
 * templates, so the key-sorted and the order-keeping JSON types share one implementation and the
 * public functions only choose the type. json_key_text() holds the one rule for mapping keys:
 * convert(), check_convertible() and json_members() all go through it, the first two stopping at a
 * refused key and the last leaving it out. The first error met ends a walk and is handed up
 * unchanged through each level. read_json_tree() and write_json_tree() put the YAML reader and
 * writer at either end.
 */
#include "core/yaml/json.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/yaml/scalar.h"

namespace velmoran::core::yaml {

namespace {

constexpr std::size_t kMaxJsonDepth = 128;
// Mappings with more entries than this find repeated JSON keys through a hash index.
constexpr std::size_t kLinearLookupEntries = 16;

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::string: return "string";
    case Kind::sequence: return "sequence";
    case Kind::mapping: return "mapping";
    case Kind::tagged: return "tagged";
  }
  return "unknown";
}

// The first failing child ends the walk and its error is returned as it is. check_convertible()
// must visit keys and values in this same order, or the two would report different errors for one
// document.
template <class Json>
[[nodiscard]] std::expected<Json, Error> convert(const Value& v, TagMode tags) {
  switch (v.kind()) {
    case Kind::null: return Json(nullptr);
    case Kind::boolean: return Json(*v.as_bool());
    case Kind::integer:
      // The signed form is tried first; a value above the signed 64-bit range, such as
      // 18446744073709551615, takes the unsigned one below.
      if (auto i = v.as_int()) return Json(*i);
      return Json(*v.as_uint());
    case Kind::floating: {
      const double d = *v.as_float();
      // JSON has no number for NaN or an infinity, so as a value it becomes null, while as a key
      // it is refused.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case Kind::string: return Json(*v.as_string());
    case Kind::sequence: {
      Json arr = Json::array();
      arr.template get_ref<typename Json::array_t&>().reserve(v.items().size());
      for (const Value& item : v.items()) {
        auto c = convert<Json>(item, tags);
        if (!c) return c;
        arr.push_back(std::move(*c));
      }
      return arr;
    }
    case Kind::mapping: {
      Json obj = Json::object();
      // The ordered object is a vector: grown one entry at a time it would allocate its entries
      // about twice over.
      auto& members = obj.template get_ref<typename Json::object_t&>();
      // The sorted object is a std::map and has no reserve(), so for nlohmann::json this statement
      // is dropped at compile time.
      if constexpr (requires { members.reserve(std::size_t{}); }) members.reserve(v.entries().size());
      // Two keys can meet only through conversion (1 and "1"); the later value wins in the
      // earlier place, as in any JSON reader. The ordered object finds a key by a linear search,
      // so a large mapping looks its keys up in an index of its own.
      constexpr bool kLinearLookup = requires { members.reserve(std::size_t{}); };
      std::unordered_map<std::string_view, std::size_t> index;
      // With 16 entries the linear search still serves; from 17 on the index does.
      const bool indexed = kLinearLookup && v.entries().size() > kLinearLookupEntries;
      for (const auto& e : v.entries()) {
        auto k = json_key_text(e.key);
        if (!k) return std::unexpected(std::move(k.error()));
        // The key is converted before the value, so a bad key is reported ahead of an error inside
        // its own value.
        auto c = convert<Json>(e.value, tags);
        if (!c) return c;
        if constexpr (kLinearLookup) {
          if (indexed) {
            if (auto it = index.find(*k); it != index.end()) {
              (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(*c);
            } else {
              // Reserved above: the entries never move, so the views of their keys stay valid.
              members.emplace_back(std::move(*k), std::move(*c));
              // The view must be taken from the stored key: the local text has been moved from and
              // ends with this turn of the loop.
              index.emplace(members.back().first, members.size() - 1);
            }
            continue;
          }
        }
        obj[std::move(*k)] = std::move(*c);
      }
      return obj;
    }
    case Kind::tagged: {
      auto c = convert<Json>(v.inner(), tags);
      // The inner value is converted before the mode is looked at, so both modes fail with the
      // same error.
      if (!c || tags == TagMode::look_through) return c;
      Json obj = Json::object();
      obj[v.tag()] = std::move(*c);
      return obj;
    }
  }
  return Json(nullptr);
}

// The walk of convert(), in its order, without the JSON values.
[[nodiscard]] std::expected<void, Error> check_convertible(const Value& v) {
  switch (v.kind()) {
    case Kind::sequence:
      for (const Value& item : v.items())
        if (auto c = check_convertible(item); !c) return c;
      return {};
    case Kind::mapping:
      for (const auto& e : v.entries()) {
        // Text keys are the common case and always convert.
        if (!e.key.is_string()) {
          if (auto k = json_key_text(e.key); !k) return std::unexpected(std::move(k.error()));
        }
        if (auto c = check_convertible(e.value); !c) return c;
      }
      return {};
    case Kind::tagged: return check_convertible(v.inner());
    // Scalars convert whatever they hold, non-finite floats included.
    default: return {};
  }
}

template <class Json>
[[nodiscard]] std::expected<Value, Error> convert_back(const Json& j, std::size_t depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    // nlohmann parses a non-negative integer as unsigned and a negative one as signed, so both
    // cases occur in ordinary input.
    case nlohmann::json::value_t::number_integer: return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::string: return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      // `depth` counts the containers around this one. The outermost has 0, so 128 nested arrays
      // end at depth 127 and pass, while a 129th stands at 128 and is refused, even when empty.
      // Scalars are not checked.
      if (depth >= kMaxJsonDepth)
        return std::unexpected(Error{fmt::format("nesting deeper than {} levels", kMaxJsonDepth)});
      if (j.is_array()) {
        Value seq = Value::sequence();
        seq.items().reserve(j.size());
        for (const auto& item : j) {
          auto c = convert_back(item, depth + 1);
          if (!c) return c;
          seq.push_back(std::move(*c));
        }
        return seq;
      }
      Value map = Value::mapping();
      map.entries().reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto c = convert_back(it.value(), depth + 1);
        if (!c) return c;
        // An object holds a key once, so entries are appended without a search for an equal one.
        // The key becomes a string: an integer key 1 that went to JSON as "1" comes back as text.
        map.entries().push_back(Value::Entry{Value(it.key()), std::move(*c)});
      }
      return map;
    }
    case nlohmann::json::value_t::binary: return std::unexpected(Error{"binary data cannot become YAML"});
    // This is what nlohmann's parser returns for invalid text when its exceptions are turned off.
    case nlohmann::json::value_t::discarded: return std::unexpected(Error{"a discarded JSON value cannot become YAML"});
  }
  return Value();
}

}  // namespace

[[nodiscard]] std::expected<std::string, Error> json_key_text(const Value& key) {
  switch (key.kind()) {
    case Kind::string: return *key.as_string();
    case Kind::boolean:
    case Kind::integer: return scalar_text(key);
    // scalar_text() works from the value and not the source spelling, so a key written 0x10
    // becomes "16".
    case Kind::floating:
      if (std::isfinite(*key.as_float())) return scalar_text(key);
      return std::unexpected(
          Error{fmt::format("a mapping key of {} cannot become a JSON key", format_float(*key.as_float()))});
    default:
      return std::unexpected(
          Error{fmt::format("a mapping key of kind {} cannot become a JSON key", kind_name(key.kind()))});
  }
}

// The result points into `v`, which must outlive it unchanged. Moving the result keeps the views
// of `held` valid, since a moved vector hands over its storage; a copy's views would still point
// into the original's texts.
std::optional<JsonMembers> json_members(const Value& v) {
  JsonMembers out;
  if (v.is_tagged()) {
    out.members.push_back({v.tag(), &v.inner()});
    return out;
  }
  if (!v.is_mapping()) return std::nullopt;
  const auto& entries = v.entries();
  out.members.reserve(entries.size());
  out.held.reserve(entries.size());  // never grows below, so the views of its texts stay valid
  for (const auto& e : entries) {
    if (const std::string* text = e.key.as_string()) {
      // A key that fails to convert adds nothing, and its error is dropped.
      out.members.push_back({*text, &e.value});
    } else if (auto key = json_key_text(e.key)) {
      out.held.push_back(std::move(*key));
      out.members.push_back({out.held.back(), &e.value});
    }
  }
  // The entries stand in a vector, so of two equal keys the later value has the higher address.
  std::sort(out.members.begin(), out.members.end(), [](const JsonMembers::Member& a, const JsonMembers::Member& b) {
    return a.key != b.key ? a.key < b.key : a.value < b.value;
  });
  auto kept = out.members.begin();
  for (auto it = out.members.begin(); it != out.members.end(); ++it) {
    // Equal keys stand side by side after the sort, and only the last of a run is kept. For `1:
    // x`, `"1": y`, `2: z`, the entry of x is skipped, y goes to the first slot and z to the
    // second, and the third is erased. `kept` never passes `it`, so no entry is overwritten before
    // it is read.
    if (std::next(it) != out.members.end() && std::next(it)->key == it->key) continue;
    *kept++ = *it;
  }
  out.members.erase(kept, out.members.end());
  return out;
}

[[nodiscard]] std::expected<nlohmann::ordered_json, Error> to_ordered_json(const Value& v, TagMode tags) {
  return convert<nlohmann::ordered_json>(v, tags);
}

[[nodiscard]] std::expected<nlohmann::json, Error> to_json(const Value& v, TagMode tags) {
  return convert<nlohmann::json>(v, tags);
}

[[nodiscard]] std::expected<void, Error> check_json_convertible(const Value& v) { return check_convertible(v); }

[[nodiscard]] std::expected<Value, Error> from_json(const nlohmann::json& j) { return convert_back(j, 0); }
[[nodiscard]] std::expected<Value, Error> from_json(const nlohmann::ordered_json& j) { return convert_back(j, 0); }

[[nodiscard]] std::expected<nlohmann::json, Error> read_json_tree(std::string_view text, TagMode tags,
                                                                  const ReadLimits& limits) {
  auto v = read(text, limits);
  if (!v) return std::unexpected(std::move(v.error()));
  // The YAML tree lives until the conversion returns, so both trees are in memory at once.
  return to_json(*v, tags);
}

[[nodiscard]] std::expected<std::string, Error> write_json_tree(const nlohmann::json& j) {
  // The depth limit and the refusal of binary data apply here, before any text is written.
  auto v = from_json(j);
  if (!v) return std::unexpected(std::move(v.error()));
  return write(*v);
}

}  // namespace velmoran::core::yaml
