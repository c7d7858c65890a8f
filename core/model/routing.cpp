/*
 * Holds the JSON form of the four kinds of routing additions and of the enums inside them. The
 * enum spellings sit in tables indexed by enumerator value, and both json_name and the codecs draw
 * on these tables, so the two directions cannot drift apart. Each struct has one record built on
 * first use and wrapped by its codec. The list readers and the list writers go through those
 * codecs, and the writers also supply the key of the store entry.
 */
#include "core/model/routing.h"

namespace velmoran::core {

namespace {
// The order in these four tables is that of the enumerators in the header, because position is the
// only link between them. Swapping two names would silently give stored data another meaning, and
// an enumerator inserted in the middle needs its name at the same place.
constexpr std::string_view kBehaviorNames[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kGroupKindNames[] = {"select", "url-test"};
constexpr std::string_view kMembershipNames[] = {"explicit", "filter"};
constexpr std::string_view kUserRuleKindNames[] = {"DOMAIN", "DOMAIN_SUFFIX", "IP_CIDR"};

// Builds an enum codec from a name table, with N taken from the array itself. It requires
// enumerators numbered from 0 without gaps: for kGroupKindNames, N is 2, so value 0 (Select) pairs
// with "select" and value 1 (UrlTest) with "url-test". An enumerator that has no name in the table
// gets no pair and so has no spelling in the codec.
template <class E, std::size_t N>
json::Codec<E> spelled_enum(const std::string_view (&names)[N]) {
  std::vector<std::pair<E, std::string_view>> values;
  for (std::size_t i = 0; i < N; ++i) values.emplace_back(static_cast<E>(i), names[i]);
  return json::enum_codec<E>(std::move(values), json::EnumForm::VariantIdentifier);
}
}  // namespace

// These four lookups index without a bounds check, so the argument must be a declared enumerator
// that has a name in its table. The returned view points at a string literal and stays valid for
// the whole run.
std::string_view json_name(RuleSetBehavior b) { return kBehaviorNames[static_cast<int>(b)]; }
std::string_view json_name(GroupKind k) { return kGroupKindNames[static_cast<int>(k)]; }
std::string_view json_name(GroupMembership m) { return kMembershipNames[static_cast<int>(m)]; }
std::string_view json_name(UserRuleKind k) { return kUserRuleKindNames[static_cast<int>(k)]; }

// Every key but last_error has to be there, including payload and updated_at, so a set that was
// never downloaded still stores an empty array and 0. A missing error is written as null instead
// of being left out, unlike in the override record.
const json::Record<RuleSet>& rule_set_record() {
  static const auto r = json::Record<RuleSet>("RuleSet")
                            .required("id", &RuleSet::id)
                            .required("name", &RuleSet::name)
                            .required("url", &RuleSet::url)
                            .required("behavior", &RuleSet::behavior)
                            .required("target", &RuleSet::target)
                            .required("enabled", &RuleSet::enabled)
                            .required("interval_secs", &RuleSet::interval_secs)
                            .required("payload", &RuleSet::payload)
                            .required("updated_at", &RuleSet::updated_at)
                            .optional("last_error", &RuleSet::last_error, json::WhenNone::Null);
  return r;
}

// No key has a default, so a rule lacking any of the three is refused.
const json::Record<ProcessRule>& process_rule_record() {
  static const auto r = json::Record<ProcessRule>("ProcessRule")
                            .required("id", &ProcessRule::id)
                            .required("process", &ProcessRule::process)
                            .required("target", &ProcessRule::target);
  return r;
}

// All ten keys are required whatever the kind and membership are. An Explicit group still carries
// a filter, and a Select group still carries url, interval and tolerance, if only as empty text or
// 0. The member types bound the numbers: tolerance is 16 bits wide and ends at 65535, interval is
// 32 bits wide.
const json::Record<Group>& group_record() {
  static const auto r = json::Record<Group>("Group")
                            .required("id", &Group::id)
                            .required("profile_id", &Group::profile_id)
                            .required("name", &Group::name)
                            .required("kind", &Group::kind)
                            .required("membership", &Group::membership)
                            .required("members", &Group::members)
                            .required("filter", &Group::filter)
                            .required("url", &Group::url)
                            .required("interval", &Group::interval)
                            .required("tolerance", &Group::tolerance);
  return r;
}

// The enabled flag has no default, so a rule without it fails to read instead of being taken as on
// or off.
const json::Record<UserRule>& user_rule_record() {
  static const auto r = json::Record<UserRule>("UserRule")
                            .required("id", &UserRule::id)
                            .required("kind", &UserRule::kind)
                            .required("value", &UserRule::value)
                            .required("target", &UserRule::target)
                            .required("enabled", &UserRule::enabled);
  return r;
}

// Like the three readers after it, this takes the array at the reader's position; the key in front
// of it must already be consumed. Failure comes back in the result.
json::JsonResult<std::vector<RuleSet>> deserialize_rule_set(json::Reader& r) {
  return json::read_value<std::vector<RuleSet>>(r);
}
json::JsonResult<std::vector<ProcessRule>> deserialize_process_rule(json::Reader& r) {
  return json::read_value<std::vector<ProcessRule>>(r);
}
json::JsonResult<std::vector<Group>> deserialize_group(json::Reader& r) {
  return json::read_value<std::vector<Group>>(r);
}
json::JsonResult<std::vector<UserRule>> deserialize_user_rule(json::Reader& r) {
  return json::read_value<std::vector<UserRule>>(r);
}

// The keys are fixed in these four writers and have to match the names the store is read by. The
// group list goes under "custom_groups", not "groups". An empty list still writes its key.
void serialize_rule_set_list(json::Writer& w, const std::vector<RuleSet>& sets) {
  json::write_entry(w, "rule_sets", sets);
}
void serialize_process_rule_list(json::Writer& w, const std::vector<ProcessRule>& rules) {
  json::write_entry(w, "process_rules", rules);
}
void serialize_custom_group_list(json::Writer& w, const std::vector<Group>& groups) {
  json::write_entry(w, "custom_groups", groups);
}
void serialize_user_rule_list(json::Writer& w, const std::vector<UserRule>& rules) {
  json::write_entry(w, "user_rules", rules);
}

// The caller picks the key, so keeping it unique within the object is the caller's task.
void json_write_u32_field(json::Writer& w, std::string_view key, std::uint32_t value) {
  json::write_entry(w, key, value);
}

}  // namespace velmoran::core

namespace velmoran::core::json {
// The tables and spelled_enum live in the unnamed namespace of velmoran::core, which encloses this
// one, so they are found here without qualification.
Codec<RuleSetBehavior> CodecTraits<RuleSetBehavior>::make() { return spelled_enum<RuleSetBehavior>(kBehaviorNames); }
Codec<RuleSet> CodecTraits<RuleSet>::make() { return rule_set_record().codec(); }
Codec<ProcessRule> CodecTraits<ProcessRule>::make() { return process_rule_record().codec(); }
Codec<GroupKind> CodecTraits<GroupKind>::make() { return spelled_enum<GroupKind>(kGroupKindNames); }
Codec<GroupMembership> CodecTraits<GroupMembership>::make() { return spelled_enum<GroupMembership>(kMembershipNames); }
Codec<Group> CodecTraits<Group>::make() { return group_record().codec(); }
Codec<UserRuleKind> CodecTraits<UserRuleKind>::make() { return spelled_enum<UserRuleKind>(kUserRuleKindNames); }
Codec<UserRule> CodecTraits<UserRule>::make() { return user_rule_record().codec(); }
}  // namespace velmoran::core::json
