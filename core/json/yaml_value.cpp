#include "core/json/yaml_value.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml/scalar.h"

namespace velmoran::core::json {
namespace {

// A mapping's key as JSON text, or nothing for a key that cannot be one. `held` keeps the text of
// a key that is not a string.
bool key_text(const yaml::Value& key, std::string& held, std::string_view& out) {
  switch (key.kind()) {
    case yaml::Kind::string: out = *key.as_string(); return true;
    case yaml::Kind::boolean:
    case yaml::Kind::integer: break;
    case yaml::Kind::floating:
      if (!std::isfinite(*key.as_float())) return false;
      break;
    default: return false;
  }
  held = yaml::scalar_text(key);
  out = held;
  return true;
}

void write_mapping(Writer& w, const yaml::Value& v);

void write_node(Writer& w, const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::null: w.null(); return;
    case yaml::Kind::boolean: w.boolean(*v.as_bool()); return;
    case yaml::Kind::integer:
      if (auto i = v.as_int())
        w.signed_integer(*i);
      else
        w.unsigned_integer(*v.as_uint());
      return;
    case yaml::Kind::floating: {
      const double d = *v.as_float();
      if (std::isfinite(d))
        w.floating(d);
      else
        w.null();
      return;
    }
    case yaml::Kind::string: w.string(*v.as_string()); return;
    case yaml::Kind::sequence:
      w.begin_array();
      for (const yaml::Value& item : v.items()) write_node(w, item);
      w.end_array();
      return;
    case yaml::Kind::mapping: write_mapping(w, v); return;
    case yaml::Kind::tagged:
      w.begin_object();
      w.key(v.tag());
      write_node(w, v.inner());
      w.end_object();
      return;
  }
}

void write_mapping(Writer& w, const yaml::Value& v) {
  const auto& entries = v.entries();
  // Most mappings a program builds or reads have text keys already in order: written as they stand.
  bool in_order = true;
  for (std::size_t i = 0; i < entries.size() && in_order; ++i) {
    const std::string* key = entries[i].key.as_string();
    in_order = key && (i == 0 || *entries[i - 1].key.as_string() < *key);
  }
  w.begin_object();
  if (in_order) {
    for (const auto& e : entries) {
      w.key(*e.key.as_string());
      write_node(w, e.value);
    }
    w.end_object();
    return;
  }
  struct Member {
    std::string_view key;
    std::size_t index;
  };
  std::vector<std::string> held(entries.size());
  std::vector<Member> members;
  members.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view key;
    if (key_text(entries[i].key, held[i], key)) members.push_back({key, i});
  }
  // By key, and among equal keys by place, so that the last of a run is the later value.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    w.key(members[i].key);
    write_node(w, entries[members[i].index].value);
  }
  w.end_object();
}

}  // namespace

void write_value(Writer& w, const yaml::Value& v) { write_node(w, v); }

}  // namespace velmoran::core::json
