#pragma once
// Reading a configuration text into the JSON-like tree (object keys in ascending byte order) and
// writing it back, as the rule injections and the custom groups do.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/yaml/value.h"

namespace velmoran::core::rules {

// Look-ups in a configuration's YAML tree, tags looked through as the engine does: the mapping
// of a value (nullptr when it is none), the sequence under a key of a mapping, the text under a
// key of a mapping.
const yaml::Value* as_mapping(const yaml::Value& v);
yaml::Value* as_mapping(yaml::Value& v);
const yaml::Value* sequence_member(const yaml::Value& mapping, std::string_view key);
yaml::Value* sequence_member(yaml::Value& mapping, std::string_view key);
const std::string* string_member(const yaml::Value& mapping, std::string_view key);

// YAML (or JSON, which the YAML reader takes too); tags are looked through. The error is the
// reader's own text.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_config_tree(std::string_view text);
// Block-style YAML; the error is the writer's own text.
[[nodiscard]] std::expected<std::string, std::string> write_config_yaml(const nlohmann::json& tree);

// Strict JSON: no comments, nothing but white space after the value, UTF-8 strings, at most 128
// levels. The error is the reader's own text.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_strict_json(std::string_view text);
// Compact JSON (no white space between tokens); a value tree with each object's keys in byte order.
std::string write_compact_json(const nlohmann::json& tree);
std::string write_compact_json(const yaml::Value& tree);

}  // namespace velmoran::core::rules
