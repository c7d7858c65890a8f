/*
 * Builds groups in one call for the tests, setting only what a membership kind needs and leaving
 * the other fields at their defaults. The kind stays a select group unless the result is passed
 * through url_test.
 */
#pragma once
// Builders shared by the tests of this folder.
#include <string>
#include <vector>

#include "core/base/test_support.h"
#include "core/custom_groups/texts.h"
#include "core/model/routing.h"

namespace velmoran::core::groups::test_support {

using core::test_support::en;
using core::test_support::zh;

inline Group explicit_group(std::string id, std::string profile, std::string name, std::vector<std::string> members) {
  Group g;
  g.id = std::move(id);
  g.profile_id = std::move(profile);
  g.name = std::move(name);
  g.membership = GroupMembership::Explicit;
  g.members = std::move(members);
  return g;
}

inline Group filter_group(std::string id, std::string profile, std::string name, std::string filter) {
  Group g;
  g.id = std::move(id);
  g.profile_id = std::move(profile);
  g.name = std::move(name);
  g.membership = GroupMembership::Filter;
  g.filter = std::move(filter);
  return g;
}

// Takes the group by value and returns the changed copy, so it can wrap either builder; identity
// and membership are kept.
inline Group url_test(Group g, std::string url, std::uint32_t interval, std::uint16_t tolerance) {
  g.kind = GroupKind::UrlTest;
  g.url = std::move(url);
  g.interval = interval;
  g.tolerance = tolerance;
  return g;
}

}  // namespace velmoran::core::groups::test_support
