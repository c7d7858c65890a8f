/*
 * Reads and writes free-form JSON values for both nlohmann types through one pair of templates.
 * Reading looks at the next character to choose a branch, then recurses for object members and
 * array elements; writing recurses the same way over the kind each value holds. The public
 * overloads and the two codecs at the end only forward to these templates, which lets such values
 * sit inside records, lists and optionals.
 */
#include "core/json/value.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace velmoran::core::json {

namespace {

// Each nesting level adds one call. On failure out may already hold the members or elements read
// before the error, so callers should use it only after success.
template <class J>
Status read_any_value(Reader& r, J& out) {
  int c = r.peek();
  switch (c) {
    case '{': {
      if (auto s = r.begin_object("any valid JSON value"); !s) return s;
      // Set before the loop so that an empty {} becomes an empty object instead of null, and
      // whatever out held before is dropped.
      out = J::object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto s = r.expect_colon(); !s) return s;
        J member;
        if (auto s = read_any_value(r, member); !s) return s;
        // Indexing finds an existing key and overwrites it, so {"a":1,"a":2} yields 2. In
        // ordered_json the repeated key keeps its first place.
        out[**key] = std::move(member);
      }
      return r.end_object();
    }
    case '[': {
      if (auto s = r.begin_array("any valid JSON value"); !s) return s;
      out = J::array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        J element;
        if (auto s = read_any_value(r, element); !s) return s;
        out.push_back(std::move(element));
      }
      return r.end_array();
    }
    case '"': {
      std::string s;
      if (auto st = r.read_string(s); !st) return st;
      out = std::move(s);
      return {};
    }
    case 't':
    case 'f': {
      bool b = false;
      if (auto st = r.read_bool(b); !st) return st;
      out = b;
      return {};
    }
    case 'n': {
      auto is_null = r.read_null();
      if (!is_null) return std::unexpected(std::move(is_null.error()));
      out = nullptr;
      return {};
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number("any valid JSON value");
    if (!n) return std::unexpected(std::move(n.error()));
    // Storing the number under its own kind avoids passing integers through double, which would
    // turn 9007199254740993 into 9007199254740992. The kind also decides which writer call is used
    // later.
    switch (n->kind) {
      case Reader::Number::Kind::Unsigned: out = n->u; break;
      case Reader::Number::Kind::Signed: out = n->i; break;
      case Reader::Number::Kind::Float: out = n->f; break;
    }
    return {};
  }
  // Nothing else starts a value: EOF or "expected value" with their positions.
  return r.skip_value();
}

template <class J>
void write_any_value(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      // Iteration order comes from the object type: {"b":1,"a":2} is written a, b from json and b,
      // a from ordered_json.
      for (const auto& [k, member] : v.template get_ref<const typename J::object_t&>()) {
        w.key(k);
        write_any_value(w, member);
      }
      w.end_object();
      return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v.template get_ref<const typename J::array_t&>()) write_any_value(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    // Kept apart from the signed case because a value above the int64 maximum, such as
    // 18446744073709551615, would come out as -1 through int64.
    case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.signed_integer(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.floating(v.template get<double>()); return;
    default: w.null(); return;  // null, and the binary and discarded kinds, which JSON text cannot hold
  }
}

}  // namespace

Status read_any(Reader& r, nlohmann::json& out) { return read_any_value(r, out); }
Status read_any(Reader& r, nlohmann::ordered_json& out) { return read_any_value(r, out); }
void write_any(Writer& w, const nlohmann::json& v) { write_any_value(w, v); }
void write_any(Writer& w, const nlohmann::ordered_json& v) { write_any_value(w, v); }

// Defined here because the header sees only a forward declaration, while the work needs the full
// nlohmann type.
Codec<nlohmann::json> CodecTraits<nlohmann::json>::make() {
  return {[](Reader& r, nlohmann::json& out) { return read_any(r, out); },
          [](Writer& w, const nlohmann::json& v) { write_any(w, v); }};
}

Codec<nlohmann::ordered_json> CodecTraits<nlohmann::ordered_json>::make() {
  return {[](Reader& r, nlohmann::ordered_json& out) { return read_any(r, out); },
          [](Writer& w, const nlohmann::ordered_json& v) { write_any(w, v); }};
}

}  // namespace velmoran::core::json
