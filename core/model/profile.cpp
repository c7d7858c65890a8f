/*
 * Describes how profiles and their nested records are stored as JSON. Each struct has one record
 * built on first use, and its codec is that record's codec, so a profile read or written as a
 * whole brings its traffic and last update along by the same rules as when these are handled
 * alone. The readers start at a value, the field writer adds a key to an open object, and the text
 * functions return a complete compact document.
 */
#include "core/model/profile.h"

namespace velmoran::core {

using json::WhenNone;

// Must agree with the pairs in the codec of ProfileKind below, as the two hold the spellings
// separately. A kind other than Remote gives "local".
std::string_view json_name(ProfileKind kind) { return kind == ProfileKind::Remote ? "remote" : "local"; }

// The three counters must be present, while a missing expire reads as 0, which stands for no
// expiry given. A total of 0 must still be written out in the input, since that key has no
// default.
const json::Record<TrafficInfo>& traffic_info_record() {
  static const auto r = json::Record<TrafficInfo>("TrafficInfo")
                            .required("upload", &TrafficInfo::upload)
                            .required("download", &TrafficInfo::download)
                            .required("total", &TrafficInfo::total)
                            .defaulted("expire", &TrafficInfo::expire, 0);
  return r;
}

// The counts name their codec explicitly instead of leaving the choice to the member type. All
// three keys are needed: a record with just "added" and "removed" does not read.
const json::Record<NodeChanges>& node_changes_record() {
  static const auto r = json::Record<NodeChanges>("NodeChanges")
                            .required("added", &NodeChanges::added, json::usize_codec())
                            .required("removed", &NodeChanges::removed, json::usize_codec())
                            .required("changed", &NodeChanges::changed, json::usize_codec());
  return r;
}

// An outcome without changes or detail is written with just "ok" and "at". The two optional keys
// are independent of ok here, so nothing in the record ties detail to a failed update or changes
// to a successful one.
const json::Record<UpdateOutcome>& update_outcome_record() {
  static const auto r = json::Record<UpdateOutcome>("UpdateOutcome")
                            .required("ok", &UpdateOutcome::ok)
                            .optional("changes", &UpdateOutcome::changes, WhenNone::Omit)
                            .optional("detail", &UpdateOutcome::detail, WhenNone::Omit)
                            .required("at", &UpdateOutcome::at);
  return r;
}

// A stored profile needs id, name and kind, and the rest may be missing:
// {"id":"a","name":"b","kind":"local"} reads with empty content, interval 0 and no overrides. The
// absent values are written in two ways: last_updated appears as null, whereas url, traffic and
// last_update lose their key. Code that reads this output has to expect both.
const json::Record<Profile>& profile_record() {
  static const auto r = json::Record<Profile>("Profile")
                            .required("id", &Profile::id)
                            .required("name", &Profile::name)
                            .required("kind", &Profile::kind)
                            .optional("url", &Profile::url, WhenNone::Omit)
                            .defaulted("content", &Profile::content, std::string())
                            .defaulted("update_interval_min", &Profile::update_interval_min, 0)
                            .defaulted("override_ids", &Profile::override_ids, {})
                            .optional("last_updated", &Profile::last_updated, WhenNone::Null)
                            .optional("traffic", &Profile::traffic, WhenNone::Omit)
                            .optional("last_update", &Profile::last_update, WhenNone::Omit);
  return r;
}

// Takes the whole array, not a single profile, in spite of the singular name.
json::JsonResult<std::vector<Profile>> deserialize_profile(json::Reader& r) {
  return json::read_value<std::vector<Profile>>(r);
}
// The optional type is what lets null stand for none here and in the two readers below; reading
// the plain record would demand an object.
json::JsonResult<std::optional<TrafficInfo>> deserialize_traffic_info(json::Reader& r) {
  return json::read_value<std::optional<TrafficInfo>>(r);
}
json::JsonResult<std::optional<UpdateOutcome>> deserialize_update_outcome(json::Reader& r) {
  return json::read_value<std::optional<UpdateOutcome>>(r);
}
json::JsonResult<std::optional<NodeChanges>> deserialize_node_changes(json::Reader& r) {
  return json::read_value<std::optional<NodeChanges>>(r);
}

// The writer must be inside an object, because a key comes before the array.
void json_write_profiles_field(json::Writer& w, const std::vector<Profile>& profiles) {
  json::write_entry(w, "profiles", profiles);
}

constexpr auto kCompact = json::Layout::Compact;
std::string json_write_profile(const Profile& p) { return json::write_text(p, kCompact); }
std::string json_write_profile_list(const std::vector<Profile>& profiles) {
  return json::write_text(profiles, kCompact);
}
std::string json_write_traffic_info(const TrafficInfo& t) { return json::write_text(t, kCompact); }
std::string json_write_update_outcome(const UpdateOutcome& o) { return json::write_text(o, kCompact); }
std::string json_write_node_changes(const NodeChanges& c) { return json::write_text(c, kCompact); }

}  // namespace velmoran::core

namespace velmoran::core::json {
// Turns the JSON names into kinds and back, so changing a spelling here makes profiles stored
// under the old one unreadable.
Codec<ProfileKind> CodecTraits<ProfileKind>::make() {
  return enum_codec<ProfileKind>({{ProfileKind::Remote, "remote"}, {ProfileKind::Local, "local"}},
                                 EnumForm::ExpectValue);
}
Codec<Profile> CodecTraits<Profile>::make() { return profile_record().codec(); }
Codec<TrafficInfo> CodecTraits<TrafficInfo>::make() { return traffic_info_record().codec(); }
Codec<UpdateOutcome> CodecTraits<UpdateOutcome>::make() { return update_outcome_record().codec(); }
Codec<NodeChanges> CodecTraits<NodeChanges>::make() { return node_changes_record().codec(); }
}  // namespace velmoran::core::json
