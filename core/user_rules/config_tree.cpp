/*
 * Looks up members in a YAML tree and converts between configuration text and trees. The look-ups
 * chain: each steps through tags first, finds its mapping with as_mapping, and answers nullptr
 * when any step fails, so a caller can't tell a missing key from one of the wrong kind. The
 * readers and writers hand a failure of the underlying library on as plain text.
 */
#include "core/user_rules/config_tree.h"

#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/json/yaml_value.h"
#include "core/yaml/json.h"

namespace velmoran::core::rules {

// The pointer leads into v itself, so it is valid only while v lives and stays unchanged.
const yaml::Value* as_mapping(const yaml::Value& v) {
  const yaml::Value& m = v.untagged();
  return m.is_mapping() ? &m : nullptr;
}

yaml::Value* as_mapping(yaml::Value& v) {
  yaml::Value& m = v.untagged();
  return m.is_mapping() ? &m : nullptr;
}

const yaml::Value* sequence_member(const yaml::Value& mapping, std::string_view key) {
  const yaml::Value* m = as_mapping(mapping);
  const yaml::Value* v = m ? m->find(key) : nullptr;
  // The untagged node is returned, not the member as found, so callers can use items() at once.
  return v && v->untagged().is_sequence() ? &v->untagged() : nullptr;
}

yaml::Value* sequence_member(yaml::Value& mapping, std::string_view key) {
  yaml::Value* m = as_mapping(mapping);
  yaml::Value* v = m ? m->find(key) : nullptr;
  return v && v->untagged().is_sequence() ? &v->untagged() : nullptr;
}

const std::string* string_member(const yaml::Value& mapping, std::string_view key) {
  const yaml::Value* m = as_mapping(mapping);
  const yaml::Value* v = m ? m->find(key) : nullptr;
  return v ? v->untagged().as_string() : nullptr;
}

[[nodiscard]] std::expected<nlohmann::json, std::string> read_config_tree(std::string_view text) {
  auto tree = yaml::read_json_tree(text, yaml::TagMode::look_through);
  if (!tree) return std::unexpected(tree.error().text());
  // *tree is an lvalue inside another expected type; the move avoids copying a whole
  // configuration.
  return std::move(*tree);
}

[[nodiscard]] std::expected<std::string, std::string> write_config_yaml(const nlohmann::json& tree) {
  auto text = yaml::write_json_tree(tree);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

[[nodiscard]] std::expected<nlohmann::json, std::string> read_strict_json(std::string_view text) {
  json::Reader reader(text);
  nlohmann::json out;
  if (auto s = json::read_any(reader, out); !s) return std::unexpected(s.error().to_string());
  // read_any stops after one value, so without finish() text following that value would go
  // unnoticed.
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().to_string());
  return out;
}

std::string write_compact_json(const nlohmann::json& tree) {
  json::Writer writer(json::Layout::Compact);
  json::write_any(writer, tree);
  return writer.take();
}

std::string write_compact_json(const yaml::Value& tree) {
  json::Writer writer(json::Layout::Compact);
  json::write_value(writer, tree);
  return writer.take();
}

}  // namespace velmoran::core::rules
