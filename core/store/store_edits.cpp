/*
 * Edits of the store document in memory: choosing and removing profiles, recording update results,
 * and noting override errors. Nothing here saves, so a caller that wants the change on disk must
 * do that itself. The profile edits look the id up first and return an error before touching
 * anything, so a refused edit leaves its input unchanged.
 */
#include "core/store/store_edits.h"

#include <algorithm>

#include <fmt/core.h>

namespace velmoran::core {
namespace {

std::unexpected<std::string> not_found(std::string_view id) {
  return std::unexpected(fmt::format("profile {} not found", id));
}

}  // namespace

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

Profile* find_profile(std::vector<Profile>& profiles, std::string_view id) {
  // Runs the const overload, so the lookup exists once. Casting const away is allowed because the
  // vector came in as non-const.
  return const_cast<Profile*>(find_profile(std::as_const(profiles), id));
}

EditResult select_active_profile(StoreSchema& schema, std::string_view id) {
  if (!find_profile(schema.profiles, id)) return not_found(id);
  schema.active_profile = std::string(id);
  return {};
}

EditResult remove_profile_from_store(StoreSchema& schema, std::string_view id) {
  if (!find_profile(schema.profiles, id)) return not_found(id);
  std::erase_if(schema.profiles, [&](const Profile& p) { return p.id == id; });
  // When the active profile goes, the first one left takes over, or none if the list is now empty.
  // Removing "a" from a, b, c while "a" is active makes "b" active.
  if (schema.active_profile == id) {
    schema.active_profile = schema.profiles.empty() ? std::nullopt : std::optional(schema.profiles.front().id);
  }
  return {};
}

EditResult set_profile_last_update(std::vector<Profile>& profiles, std::string_view id, UpdateOutcome outcome) {
  Profile* p = find_profile(profiles, id);
  if (!p) return not_found(id);
  p->last_update = std::move(outcome);
  return {};
}

EditResult set_profile_content(std::vector<Profile>& profiles, std::string_view id, std::string content,
                               std::uint64_t updated_at, std::optional<TrafficInfo> traffic) {
  Profile* p = find_profile(profiles, id);
  if (!p) return not_found(id);
  p->content = std::move(content);
  p->last_updated = updated_at;
  // Replaces the stored figures even when the argument is empty, so old traffic data does not
  // outlive the content it came with.
  p->traffic = traffic;
  return {};
}

// An unknown id changes nothing and is not reported, unlike in the profile edits. An empty error
// clears the stored one.
void set_override_last_error(std::vector<OverrideDef>& overrides, std::string_view id,
                             std::optional<std::string_view> error) {
  for (OverrideDef& o : overrides) {
    if (o.id != id) continue;
    if (error)
      o.last_error = std::string(*error);
    else
      o.last_error.reset();
  }
}

void copy_override_errors(std::vector<OverrideDef>& to, const std::vector<OverrideDef>& from,
                          std::span<const std::string> noted) {
  for (const OverrideDef& o : from) {
    // Only ids listed in noted are copied, and a cleared error is copied as well. An override that
    // `to` does not hold is skipped.
    if (std::find(noted.begin(), noted.end(), o.id) != noted.end()) set_override_last_error(to, o.id, o.last_error);
  }
}

}  // namespace velmoran::core
