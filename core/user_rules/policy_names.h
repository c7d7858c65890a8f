#pragma once
// Checks of policy names and labels shared by the rule injections and the configuration-package
// import.
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text/name_list.h"
#include "core/yaml/value.h"

namespace velmoran::core::rules {

// True when the text holds a character from U+0000 to U+001F or from U+007F to U+009F.
bool has_control_character(std::string_view text);

// A usable policy target in a rule line: no comma and no control character (empty passes).
bool is_plain_target(std::string_view target);

// Something remains after trimming Unicode white space, at most 128 characters (code points),
// no "," and no control character. The text itself is not changed.
bool is_valid_label(std::string_view text);

// One list of a configuration whose objects name policies, and the member that holds the name.
struct ListedName {
  std::string_view list;
  std::string_view key;
};

// "DIRECT", "REJECT", then the text `key` of every object of each of the lists, in the order given,
// each name once (first occurrence first, compared byte by byte). Never fails; the YAML form looks
// through tags.
text::NameList collect_names(const nlohmann::json& document, std::initializer_list<ListedName> lists);
text::NameList collect_names(const yaml::Value& document, std::initializer_list<ListedName> lists);

// Those of `wanted` that collect_names would list, without collecting every name of the document
// (a large one has thousands): "DIRECT" and "REJECT" when wanted, and each wanted name that stands
// in one of the lists.
text::NameList find_names(const nlohmann::json& document, std::initializer_list<ListedName> lists,
                          std::span<const std::string_view> wanted);
text::NameList find_names(const yaml::Value& document, std::initializer_list<ListedName> lists,
                          std::span<const std::string_view> wanted);

// The names a rule set may target in a configuration document: "DIRECT", "REJECT", then the
// `name` of every object of `proxy-groups` and of `proxies`, then the `tag` of every object of
// `outbounds`, each once, first occurrence first.
text::NameList collect_policy_names(const nlohmann::json& document);
text::NameList collect_policy_names(const yaml::Value& document);

}  // namespace velmoran::core::rules
