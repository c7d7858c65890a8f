/*
 * Parses YAML text with the core reader, converts the result to ordered JSON and then expands
 * merge keys in place; a failure in either of the first two steps comes back as an error prefixed
 * "yaml: ".
 */
#include "standins/engine/yaml_read.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::standin {

namespace {

// Expands "<<" merge keys the way the engine's YAML reader does: members of the merged mapping(s)
// that the mapping does not set itself are added.
void expand_merge_keys(nlohmann::ordered_json& node) {
  if (node.is_array()) {
    for (auto& item : node) expand_merge_keys(item);
    return;
  }
  if (!node.is_object()) return;
  // Children go first, the value of "<<" included, so a merged mapping has its own merges resolved
  // before its members are copied up.
  for (auto it = node.begin(); it != node.end(); ++it) expand_merge_keys(it.value());
  if (!node.contains("<<")) return;
  // Copied because the erase below destroys the original.
  nlohmann::ordered_json sources = node["<<"];
  node.erase("<<");
  if (!sources.is_array()) sources = nlohmann::ordered_json::array({sources});
  // Earlier sources win: for [{a: 1}, {a: 2}] the node gets a = 1, and contains() then skips the
  // second.
  for (const auto& source : sources) {
    if (!source.is_object()) continue;
    for (auto it = source.begin(); it != source.end(); ++it)
      if (!node.contains(it.key())) node[it.key()] = it.value();
  }
}

}  // namespace

[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_yaml(std::string_view text) {
  const auto value = core::yaml::read(text);
  if (!value) {
    if (value.error().line > 0)
      return std::unexpected(fmt::format("yaml: line {}: {}", value.error().line, value.error().message));
    return std::unexpected("yaml: " + value.error().message);
  }
  auto json = core::yaml::to_ordered_json(*value, core::yaml::TagMode::look_through);
  if (!json) return std::unexpected("yaml: " + json.error().message);
  expand_merge_keys(*json);
  return std::move(*json);
}

}  // namespace velmoran::standin
