#pragma once
// Reading a configuration text into the JSON-like tree (object keys in ascending byte order) and
// writing it back, as the rule injections and the custom groups do.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::core::rules {

// YAML (or JSON, which the YAML reader takes too); tags are looked through. The error is the
// reader's own text.
std::expected<nlohmann::json, std::string> read_config_tree(std::string_view text);
// Block-style YAML; the error is the writer's own text.
std::expected<std::string, std::string> write_config_yaml(const nlohmann::json& tree);

// Strict JSON: no comments, nothing but white space after the value, UTF-8 strings, at most 128
// levels. The error is the reader's own text.
std::expected<nlohmann::json, std::string> read_strict_json(std::string_view text);
// Compact JSON (no white space between tokens).
std::string write_compact_json(const nlohmann::json& tree);

}  // namespace velmoran::core::rules
