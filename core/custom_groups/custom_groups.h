#pragma once
// Custom proxy groups on top of one profile: the checks and look-ups shared by the render step
// and the custom-group commands. Pure functions; every refusal is a message of texts.h.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/model/routing.h"
#include "core/yaml/value.h"

namespace velmoran::core::groups {

// What one group resolves to against a configuration.
struct GroupResolution {
  std::vector<std::string> members;
  std::vector<std::string> missing;
  std::optional<Message> error;
  bool operator==(const GroupResolution&) const = default;
};

// "DIRECT", "REJECT", "GLOBAL" and "COMPATIBLE": never a group's name nor a candidate node.
bool is_reserved_policy_name(std::string_view name);

// The names of the inline nodes of a Clash configuration tree, in order, without reserved names
// and special types; or the message for a missing `proxies` list, a node without a name, or an
// empty or repeated name.
[[nodiscard]] Result<std::vector<std::string>> list_clash_inline_proxies(const nlohmann::json& tree);
[[nodiscard]] Result<std::vector<std::string>> list_clash_inline_proxies(const yaml::Value& tree);

// True for a native sing-box configuration: an object without `proxies` whose `outbounds` is an
// array. Text that cannot be read is not one.
bool detect_config_format(std::string_view text);
bool is_native_singbox(const yaml::Value& doc);

// The rules every stored group list keeps (count, identity and names, sizes, membership, URL
// test parameters); the first broken rule gives its message.
[[nodiscard]] Result<> validate_custom_groups(std::span<const Group> groups);

// Fails when a subscription group or node of the tree already has the name.
[[nodiscard]] Result<> check_group_name_conflicts(const nlohmann::json& tree, std::string_view name);
[[nodiscard]] Result<> check_group_name_conflicts(const yaml::Value& tree, std::string_view name);

// The nodes whose lower-cased name contains the lower-cased filter, in order.
std::vector<std::string> match_name_filter(std::span<const std::string> nodes, std::string_view filter);

// An object of the `proxies` array with this name and a special type (dns, compatible, direct,
// reject).
bool is_special_proxy_name(const nlohmann::json& proxies, std::string_view name);

// The group's members among the candidates: the filter's matches, or the listed entries that are
// candidates (in the group's order) with the others as missing.
struct GroupSelection {
  std::vector<std::string> members;
  std::vector<std::string> missing;
};
GroupSelection select_group_members(std::span<const std::string> candidates, const Group& group);

// The members of one group against a configuration tree, with what is missing and why the group
// cannot be used as it is. Neither validates the group nor looks at its URL-test fields.
GroupResolution resolve_group_members(const nlohmann::json& tree, const Group& group);

}  // namespace velmoran::core::groups
