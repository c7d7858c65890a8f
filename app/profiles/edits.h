#pragma once
// The reads and edits of the sources page: the profile list, the active profile, the update
// status of every profile, renaming, the automatic-update interval and the manual update.
#include <cstdint>
#include <expected>
#include <string>

#include "app/language/result.h"
#include "app/profiles/context.h"
#include "core/model/profile.h"

namespace velmoran::app::profiles {

// Compact JSON: every profile in store order; the active profile id or null; one status per
// profile {id, last_success, next_update, retry, failure, failure_at, using_previous, changes}.
std::string list_profiles_json(Context& ctx);
std::string active_profile_id_json(Context& ctx);
std::string profile_statuses_json(Context& ctx);

// Both change the store only, through the store commit: the engine is not touched.
[[nodiscard]] Result<void> rename_profile(Context& ctx, const std::string& id, const std::string& name);
[[nodiscard]] Result<void> set_profile_interval(Context& ctx, const std::string& id, std::uint32_t interval_min);

// Fetches the subscription of a profile now (the subscription update) and, on success, ends its
// back-off, resolves the notices of its failed automatic updates and rebuilds the status menu.
[[nodiscard]] Result<core::Profile> update_profile(Context& ctx, const std::string& id);

// The subscription update of one remote profile: fetched without a lock held, checked, compared
// with the current node list and stored with its usage figures; the outcome of the attempt is
// recorded on the profile. The active profile reaches the engine through the configuration-change
// transaction.
[[nodiscard]] Result<core::Profile> update_subscription_transaction(Context& ctx, const std::string& id);

}  // namespace velmoran::app::profiles
