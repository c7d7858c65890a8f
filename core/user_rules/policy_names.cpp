/*
 * Gathers the policy names that a configuration defines and checks whether names and labels can be
 * used in a rule. Two each_name overloads, one for JSON and one for YAML trees, hide the
 * difference between the documents, and the templates above them collect all names or just the
 * wanted ones. Lists and items of an unexpected shape are passed over without an error, so a
 * damaged document simply yields fewer names.
 */
#include "core/user_rules/policy_names.h"

#include <nlohmann/json.hpp>

#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::core::rules {

namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Calls f with a reference to the string inside the document; f must copy what it wants to keep
// beyond the document's life.
template <class F>
void each_name(const nlohmann::json& document, std::string_view list, std::string_view key, F&& f) {
  if (!document.is_object()) return;
  const auto it = document.find(list);
  if (it == document.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    const auto name = item.find(key);
    if (name != item.end() && name->is_string()) f(name->get_ref<const std::string&>());
  }
}

template <class F>
void each_name(const yaml::Value& document, std::string_view list, std::string_view key, F&& f) {
  const yaml::Value* items = sequence_member(document, list);
  if (!items) return;
  for (const auto& item : items->items()) {
    if (const std::string* name = string_member(item, key)) f(*name);
  }
}

template <class Document>
void add_names(text::NameList& out, const Document& document, std::string_view list, std::string_view key) {
  each_name(document, list, key, [&](const std::string& name) { out.add(name); });
}

// The wanted names that stand in the lists, "DIRECT" and "REJECT" always.
template <class Document>
text::NameList find_in(const Document& document, std::initializer_list<ListedName> lists,
                       std::span<const std::string_view> wanted) {
  // Going through a NameList removes duplicates, so the size comparison below counts distinct
  // names: {"DIRECT", "DIRECT"} counts as one.
  text::NameList wanted_set;
  for (const std::string_view w : wanted) wanted_set.add(w);
  text::NameList found;
  for (const std::string_view fixed : {std::string_view("DIRECT"), std::string_view("REJECT")})
    if (wanted_set.contains(fixed)) found.add(fixed);
  // When only the fixed names, or none, were wanted, the document is not walked at all.
  if (found.size() == wanted_set.size()) return found;
  auto keep = [&](const std::string& name) {
    if (wanted_set.contains(name)) found.add(name);
  };
  // Names are added as the document lists them, so the result follows its order and not that of
  // the wanted names.
  for (const ListedName& l : lists) each_name(document, l.list, l.key, keep);
  return found;
}

}  // namespace

// Works on code points, not bytes: "É" is C3 89 in UTF-8, and a byte test would take 89 for a
// control character. next_code_point moves pos forward, which is why the loop has no step of its
// own. Undecodable input does not count as a control character.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = text::next_code_point(text, pos);
    if (cp != text::kInvalidCodePoint && is_control(cp)) return true;
  }
  return false;
}

bool is_plain_target(std::string_view target) {
  // A rule line separates its fields with commas, so a comma in the target would start another
  // field.
  return target.find(',') == std::string_view::npos && !has_control_character(target);
}

bool is_valid_label(std::string_view text) {
  if (text::trim(text).empty()) return false;
  // The limit counts code points and includes 128, so 128 two-byte letters pass although they take
  // 256 bytes.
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

text::NameList find_names(const nlohmann::json& document, std::initializer_list<ListedName> lists,
                          std::span<const std::string_view> wanted) {
  return find_in(document, lists, wanted);
}

text::NameList find_names(const yaml::Value& document, std::initializer_list<ListedName> lists,
                          std::span<const std::string_view> wanted) {
  return find_in(document, lists, wanted);
}

text::NameList collect_policy_names(const nlohmann::json& document) {
  // Covers both engines' layouts in one pass, since a list that the document lacks adds nothing.
  return collect_names(document, {{"proxy-groups", "name"}, {"proxies", "name"}, {"outbounds", "tag"}});
}

text::NameList collect_policy_names(const yaml::Value& document) {
  return collect_names(document, {{"proxy-groups", "name"}, {"proxies", "name"}, {"outbounds", "tag"}});
}

}  // namespace velmoran::core::rules
