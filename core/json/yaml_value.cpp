#include "core/json/yaml_value.h"

#include <cmath>

#include "core/yaml/json.h"

namespace velmoran::core::json {
namespace {

void write_object(Writer& w, const yaml::Value& v);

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
    case yaml::Kind::mapping:
    case yaml::Kind::tagged: write_object(w, v); return;
  }
}

// A mapping, or a tagged value (the object of one member named by its tag).
void write_object(Writer& w, const yaml::Value& v) {
  w.begin_object();
  // Most mappings a program builds or reads have text keys already in order: written as they stand.
  const auto& entries = v.entries();
  bool in_order = v.is_mapping();
  for (std::size_t i = 0; i < entries.size() && in_order; ++i) {
    const std::string* key = entries[i].key.as_string();
    in_order = key && (i == 0 || *entries[i - 1].key.as_string() < *key);
  }
  if (in_order) {
    for (const auto& e : entries) {
      w.key(*e.key.as_string());
      write_node(w, e.value);
    }
  } else {
    const auto members = yaml::json_members(v);
    for (const auto& [key, value] : members->members) {
      w.key(key);
      write_node(w, *value);
    }
  }
  w.end_object();
}

}  // namespace

void write_value(Writer& w, const yaml::Value& v) { write_node(w, v); }

}  // namespace velmoran::core::json
