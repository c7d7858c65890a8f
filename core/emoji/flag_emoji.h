#pragma once
// Flag emoji in front of node names that mention a known region, for Clash-form configurations.
#include <expected>
#include <string>
#include <string_view>

#include "core/yaml/value.h"

namespace velmoran::core::emoji {

// True when the text holds two consecutive regional-indicator code points (U+1F1E6..U+1F1FF).
bool has_flag(std::string_view name);

// The flag of the first region whose keyword the lower-cased name contains, or empty.
std::string_view flag_for_name(std::string_view name);

// Renames every node of `proxies` that has no flag yet and matches a region to "<flag>|<name>",
// and follows the renames in the `proxies` lists and `default-selected` of `proxy-groups`. The
// document keeps its key order and is always written anew. The error is the YAML reader's or
// writer's own text.
std::expected<std::string, std::string> enrich_flag_emoji(std::string_view config);
// The same on a document already read.
void enrich_flag_emoji(yaml::Value& doc);

}  // namespace velmoran::core::emoji
