#pragma once
// Reads Clash YAML into a JSON value: mappings keep their order, scalars get their core-schema
// types and "<<" merge keys are expanded. Errors read "yaml: line N: <reason>".
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::standin {

[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_yaml(std::string_view text);

}  // namespace velmoran::standin
