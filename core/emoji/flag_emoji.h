#pragma once
// Flag emoji in front of node names that mention a known region, for Clash-form configurations.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml/value.h"

namespace velmoran::core::emoji {

// True when the text holds two consecutive regional-indicator code points (U+1F1E6..U+1F1FF).
bool has_flag(std::string_view name);

// The flag of the first region whose keyword the lower-cased name contains, or empty.
std::string_view flag_for_name(std::string_view name);

// Renames every node of `proxies` that has no flag yet and matches a region to "<flag>|<name>"
// (unless another node or a group of `proxy-groups` has that name already), and follows the renames
// everywhere a node is named: the `proxies` lists and `default-selected` of `proxy-groups`, the
// nodes' `dialer-proxy`, the `proxy` of `listeners` and `tunnels` (a tunnel's last field in its
// one-line form) and the policy of each rule and of each list of `sub-rules`. The document keeps
// its key order and is always written anew. The error is the YAML reader's or writer's own text.
[[nodiscard]] std::expected<std::string, std::string> enrich_flag_emoji(std::string_view config);
// The same on a document already read. The groups named in `checked_groups` do not hold a node
// back: the names of theirs that a node was given are answered (views of `checked_groups`, in the
// nodes' order), for the caller to refuse the result. Every other new name is one no node or group
// of the document had.
std::vector<std::string_view> enrich_flag_emoji(yaml::Value& doc, std::span<const std::string> checked_groups = {});

}  // namespace velmoran::core::emoji
