#pragma once
// Checks of policy names and labels shared by the rule injections and the configuration-package
// import.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/yaml/value.h"

namespace velmoran::core::rules {

// True when the text holds a character from U+0000 to U+001F or from U+007F to U+009F.
bool has_control_character(std::string_view text);

// A usable policy target in a rule line: no comma and no control character (empty passes).
bool is_plain_target(std::string_view target);

// Something remains after trimming Unicode white space, at most 128 characters (code points),
// no "," and no control character. The text itself is not changed.
bool is_valid_label(std::string_view text);

// The names a rule may target in a configuration document: "DIRECT", "REJECT", then the `name`
// of every object of `proxy-groups` and of `proxies`, then the `tag` of every object of
// `outbounds`, each once, first occurrence first. Never fails.
std::vector<std::string> collect_policy_names(const nlohmann::json& document);
// The same over a YAML tree, tags looked through.
std::vector<std::string> collect_policy_names(const yaml::Value& document);

}  // namespace velmoran::core::rules
