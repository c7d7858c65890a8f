#pragma once
// A configuration source of the user and its three small records: the usage counters the
// subscription server reported, the outcome of the latest update attempt and how that update
// changed the node list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core {

enum class ProfileKind { Remote, Local };

struct TrafficInfo {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;   // quota in bytes; 0: none given
  std::uint64_t expire = 0;  // Unix seconds; 0: none given
  bool operator==(const TrafficInfo&) const = default;
};

struct NodeChanges {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  bool operator==(const NodeChanges&) const = default;
};

struct UpdateOutcome {
  bool ok = false;
  std::optional<NodeChanges> changes;
  std::optional<std::string> detail;
  std::uint64_t at = 0;  // Unix seconds
  bool operator==(const UpdateOutcome&) const = default;
};

struct Profile {
  std::string id{};
  std::string name{};
  ProfileKind kind = ProfileKind::Local;
  std::optional<std::string> url{};
  std::string content{};
  std::uint32_t update_interval_min = 0;  // 0: no automatic update
  std::vector<std::string> override_ids{};
  std::optional<std::uint64_t> last_updated{};  // Unix seconds when the content arrived
  std::optional<TrafficInfo> traffic{};
  std::optional<UpdateOutcome> last_update{};
  bool operator==(const Profile&) const = default;
};

std::string_view json_name(ProfileKind kind);

const json::Record<Profile>& profile_record();
const json::Record<TrafficInfo>& traffic_info_record();
const json::Record<UpdateOutcome>& update_outcome_record();
const json::Record<NodeChanges>& node_changes_record();

// Readers at a value: the list of profiles; the nested records (null reads as none).
json::JsonResult<std::vector<Profile>> deserialize_profile(json::Reader& r);
json::JsonResult<std::optional<TrafficInfo>> deserialize_traffic_info(json::Reader& r);
json::JsonResult<std::optional<UpdateOutcome>> deserialize_update_outcome(json::Reader& r);
json::JsonResult<std::optional<NodeChanges>> deserialize_node_changes(json::Reader& r);

// The entry "profiles": key and array, into the object the writer is writing.
void json_write_profiles_field(json::Writer& w, const std::vector<Profile>& profiles);
// Compact texts: one profile, a list ("[]" for none), and the nested records.
std::string json_write_profile(const Profile& p);
std::string json_write_profile_list(const std::vector<Profile>& profiles);
std::string json_write_traffic_info(const TrafficInfo& t);
std::string json_write_update_outcome(const UpdateOutcome& o);
std::string json_write_node_changes(const NodeChanges& c);

}  // namespace velmoran::core

namespace velmoran::core::json {
template <>
struct CodecTraits<ProfileKind> {
  static Codec<ProfileKind> make();
};
template <>
struct CodecTraits<Profile> {
  static Codec<Profile> make();
};
template <>
struct CodecTraits<TrafficInfo> {
  static Codec<TrafficInfo> make();
};
template <>
struct CodecTraits<UpdateOutcome> {
  static Codec<UpdateOutcome> make();
};
template <>
struct CodecTraits<NodeChanges> {
  static Codec<NodeChanges> make();
};
}  // namespace velmoran::core::json
