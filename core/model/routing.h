#pragma once
// The user's routing additions kept in the store: remote rule sets, process rules, custom proxy
// groups and user rules. The reader accepts any value of the declared types; ranges and formats
// are the commands' business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core {

enum class RuleSetBehavior { Domain, Ipcidr, Classical };

struct RuleSet {
  std::string id;
  std::string name;
  std::string url;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::string target;
  bool enabled = false;
  std::uint32_t interval_secs = 0;
  std::vector<std::string> payload;
  std::uint64_t updated_at = 0;  // Unix seconds of the last successful download
  std::optional<std::string> last_error;
  bool operator==(const RuleSet&) const = default;
};

struct ProcessRule {
  std::string id;
  std::string process;
  std::string target;
  bool operator==(const ProcessRule&) const = default;
};

enum class GroupKind { Select, UrlTest };
enum class GroupMembership { Explicit, Filter };

struct Group {
  std::string id;
  std::string profile_id;
  std::string name;
  GroupKind kind = GroupKind::Select;
  GroupMembership membership = GroupMembership::Explicit;
  std::vector<std::string> members;
  std::string filter;  // a literal text, not a pattern
  std::string url;
  std::uint32_t interval = 0;   // seconds
  std::uint16_t tolerance = 0;  // milliseconds
  bool operator==(const Group&) const = default;
};

enum class UserRuleKind { Domain, DomainSuffix, IpCidr };

struct UserRule {
  std::string id;
  UserRuleKind kind = UserRuleKind::Domain;
  std::string value;
  std::string target;
  bool enabled = false;
  bool operator==(const UserRule&) const = default;
};

// The JSON spellings: "domain"/"ipcidr"/"classical", "select"/"url-test", "explicit"/"filter",
// "DOMAIN"/"DOMAIN_SUFFIX"/"IP_CIDR".
std::string_view json_name(RuleSetBehavior b);
std::string_view json_name(GroupKind k);
std::string_view json_name(GroupMembership m);
std::string_view json_name(UserRuleKind k);

const json::Record<RuleSet>& rule_set_record();
const json::Record<ProcessRule>& process_rule_record();
const json::Record<Group>& group_record();
const json::Record<UserRule>& user_rule_record();

// The lists of the keys "rule_sets", "process_rules", "custom_groups" and "user_rules".
json::JsonResult<std::vector<RuleSet>> deserialize_rule_set(json::Reader& r);
json::JsonResult<std::vector<ProcessRule>> deserialize_process_rule(json::Reader& r);
json::JsonResult<std::vector<Group>> deserialize_group(json::Reader& r);
json::JsonResult<std::vector<UserRule>> deserialize_user_rule(json::Reader& r);

// The entries with their key, into the object the writer is writing.
void serialize_rule_set_list(json::Writer& w, const std::vector<RuleSet>& sets);
void serialize_process_rule_list(json::Writer& w, const std::vector<ProcessRule>& rules);
void serialize_custom_group_list(json::Writer& w, const std::vector<Group>& groups);
void serialize_user_rule_list(json::Writer& w, const std::vector<UserRule>& rules);
// One 32-bit number entry: key and unsigned decimal digits.
void json_write_u32_field(json::Writer& w, std::string_view key, std::uint32_t value);

}  // namespace velmoran::core

namespace velmoran::core::json {
template <>
struct CodecTraits<RuleSetBehavior> {
  static Codec<RuleSetBehavior> make();
};
template <>
struct CodecTraits<RuleSet> {
  static Codec<RuleSet> make();
};
template <>
struct CodecTraits<ProcessRule> {
  static Codec<ProcessRule> make();
};
template <>
struct CodecTraits<GroupKind> {
  static Codec<GroupKind> make();
};
template <>
struct CodecTraits<GroupMembership> {
  static Codec<GroupMembership> make();
};
template <>
struct CodecTraits<Group> {
  static Codec<Group> make();
};
template <>
struct CodecTraits<UserRuleKind> {
  static Codec<UserRuleKind> make();
};
template <>
struct CodecTraits<UserRule> {
  static Codec<UserRule> make();
};
}  // namespace velmoran::core::json
