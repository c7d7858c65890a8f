#pragma once
// Free-form JSON values (nlohmann::json with keys in byte order, nlohmann::ordered_json with keys
// in document order) inside stored records: read with the strict reader's rules (positions,
// nesting limit, UTF-8) and written in the store's layouts. Only the forward header is included
// here; code that works on the values includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/json/record.h"

namespace velmoran::core::json {

// One value of any kind. A key given twice in one object keeps its last value.
Status read_any(Reader& r, nlohmann::json& out);
Status read_any(Reader& r, nlohmann::ordered_json& out);

// Objects are written in the value's own key order; numbers as they are held.
void write_any(Writer& w, const nlohmann::json& v);
void write_any(Writer& w, const nlohmann::ordered_json& v);

template <>
struct CodecTraits<nlohmann::json> {
  static Codec<nlohmann::json> make();
};
template <>
struct CodecTraits<nlohmann::ordered_json> {
  static Codec<nlohmann::ordered_json> make();
};

}  // namespace velmoran::core::json
