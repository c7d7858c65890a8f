#pragma once
// Small in-memory edits of the profile and override lists. They never touch a file: callers apply
// them to a working copy and save it through the commit. Ids are compared as exact bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store_schema.h"

namespace velmoran::core {

using EditResult = std::expected<void, std::string>;  // error: "profile <id> not found"

// The first profile with the id, or nullptr.
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id);
Profile* find_profile(std::vector<Profile>& profiles, std::string_view id);

EditResult select_active_profile(StoreSchema& schema, std::string_view id);
// Removes every profile with the id; an active removed profile hands over to the first one left.
EditResult remove_profile_from_store(StoreSchema& schema, std::string_view id);
EditResult set_profile_last_update(std::vector<Profile>& profiles, std::string_view id, UpdateOutcome outcome);
EditResult set_profile_content(std::vector<Profile>& profiles, std::string_view id, std::string content,
                               std::uint64_t updated_at, std::optional<TrafficInfo> traffic);
// Sets (or clears) last_error on every override with the id; an unknown id changes nothing.
void set_override_last_error(std::vector<OverrideDef>& overrides, std::string_view id,
                             std::optional<std::string_view> error);
// Carries `last_error` of the overrides with the ids in `noted` from `from` over to the overrides
// with the same id in `to`: a render ran on a copy of the document and noted there the outcome of
// the overrides it ran, which goes back to the live one. The notes of the others stay as `to` has
// them: they may be newer than the copy's (a validation that landed meanwhile).
void copy_override_errors(std::vector<OverrideDef>& to, const std::vector<OverrideDef>& from,
                          std::span<const std::string> noted);

}  // namespace velmoran::core
