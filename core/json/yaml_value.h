#pragma once
// A YAML value tree written as JSON text, without making its JSON value first: the bytes are those
// of writing yaml::to_json(v) (tags wrapped), so a document held as a YAML tree (a sing-box
// configuration) is written straight from it.
#include "core/json/writer.h"
#include "core/yaml/value.h"

namespace velmoran::core::json {

// Object keys in ascending byte order; a key met twice through conversion (1 and "1") keeps its
// later value; a tagged value is an object of one member named by its tag; a float that is not
// finite is null; boolean and number keys are their text. The tree must be one that converts
// (yaml::check_json_convertible): an entry whose key cannot become a JSON key is left out.
void write_value(Writer& w, const yaml::Value& v);

}  // namespace velmoran::core::json
