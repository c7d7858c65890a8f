#include "core/user_rules/policy_names.h"

#include <nlohmann/json.hpp>

#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::core::rules {

namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

void add_names(text::NameList& out, const nlohmann::json& document, std::string_view list, std::string_view key) {
  const auto it = document.find(list);
  if (it == document.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    const auto name = item.find(key);
    if (name != item.end() && name->is_string()) out.add(name->get_ref<const std::string&>());
  }
}

void add_names(text::NameList& out, const yaml::Value& document, std::string_view list, std::string_view key) {
  const yaml::Value* items = sequence_member(document, list);
  if (!items) return;
  for (const auto& item : items->items()) {
    if (const std::string* name = string_member(item, key)) out.add(*name);
  }
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = text::next_code_point(text, pos);
    if (cp != text::kInvalidCodePoint && is_control(cp)) return true;
  }
  return false;
}

bool is_plain_target(std::string_view target) {
  return target.find(',') == std::string_view::npos && !has_control_character(target);
}

bool is_valid_label(std::string_view text) {
  if (text::trim(text).empty()) return false;
  return text::code_point_count(text) <= 128 && is_plain_target(text);
}

text::NameList collect_names(const nlohmann::json& document, std::initializer_list<ListedName> lists) {
  text::NameList out{"DIRECT", "REJECT"};
  if (!document.is_object()) return out;
  for (const ListedName& l : lists) add_names(out, document, l.list, l.key);
  return out;
}

text::NameList collect_names(const yaml::Value& document, std::initializer_list<ListedName> lists) {
  text::NameList out{"DIRECT", "REJECT"};
  for (const ListedName& l : lists) add_names(out, document, l.list, l.key);
  return out;
}

text::NameList collect_policy_names(const nlohmann::json& document) {
  return collect_names(document, {{"proxy-groups", "name"}, {"proxies", "name"}, {"outbounds", "tag"}});
}

text::NameList collect_policy_names(const yaml::Value& document) {
  return collect_names(document, {{"proxy-groups", "name"}, {"proxies", "name"}, {"outbounds", "tag"}});
}

}  // namespace velmoran::core::rules
