#pragma once
// Conversions between YAML values and JSON values. Callers that use the results include
// <nlohmann/json.hpp> themselves.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/yaml/value.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml {

enum class TagMode {
  wrap,          // a tagged value becomes {"!tag": value}
  look_through,  // a tagged value becomes its inner value
};

// YAML to JSON: null, booleans, strings, sequences and mappings map to their JSON kinds;
// integers stay integers; finite floats stay floats; NaN and the infinities become null.
// Text keys stay; boolean and number keys become their text ("true", "42", "1.5"). A null,
// sequence, mapping or tagged key, or a non-finite float key, is refused.
// to_ordered_json keeps the document's key order; to_json orders keys by their bytes.
[[nodiscard]] std::expected<nlohmann::ordered_json, Error> to_ordered_json(const Value& v,
                                                                           TagMode tags = TagMode::wrap);
[[nodiscard]] std::expected<nlohmann::json, Error> to_json(const Value& v, TagMode tags = TagMode::wrap);
// What both conversions answer for the value, without making the JSON tree: success, or the same
// error (which does not depend on the tag mode). For callers that read the tree itself and take
// JSON values of a few parts of it.
[[nodiscard]] std::expected<void, Error> check_json_convertible(const Value& v);

// The text of a mapping key as a JSON object holds it: text keys as they are, boolean and number
// keys as their text ("true", "42", "1.5"); any other key is refused, as the conversions refuse it.
[[nodiscard]] std::expected<std::string, Error> json_key_text(const Value& key);

// The members of a mapping as its JSON object holds them, without making it: keys as their JSON
// text in ascending byte order, a key met twice through conversion (1 and "1") once, with its
// later value; a tagged value is the object of one member named by its tag. A key that cannot
// become a JSON key is left out (a convertible value has none). Nothing for any other value.
struct JsonMembers {
  struct Member {
    std::string_view key;  // a view of the key, of the tag, or of `held`
    const Value* value;
  };
  std::vector<Member> members;
  std::vector<std::string> held;  // the text of the keys that are not text
};
[[nodiscard]] std::optional<JsonMembers> json_members(const Value& v);

// JSON to YAML: objects become mappings (in the object's own key order, which for
// nlohmann::json is byte order), arrays sequences, numbers integers or floats. Refused:
// nesting deeper than 128 levels and binary values.
[[nodiscard]] std::expected<Value, Error> from_json(const nlohmann::json& j);
[[nodiscard]] std::expected<Value, Error> from_json(const nlohmann::ordered_json& j);

// The JSON-like tree of a YAML (or JSON) text, its mappings ordered by key bytes, and the way
// back to YAML text.
[[nodiscard]] std::expected<nlohmann::json, Error> read_json_tree(std::string_view text, TagMode tags = TagMode::wrap,
                                                                  const ReadLimits& limits = {});
[[nodiscard]] std::expected<std::string, Error> write_json_tree(const nlohmann::json& j);

}  // namespace velmoran::core::yaml
