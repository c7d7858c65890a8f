#pragma once
// Removing a profile and making another one active. A profile that is not active goes from the
// store alone; the active one hands over to the first other profile in the same configuration
// change; the last one stops the engine and puts the system proxy back, since nothing is left to
// run.
#include <expected>
#include <string>

#include "app/profiles/context.h"

namespace velmoran::app::profiles {

[[nodiscard]] Result<void> remove_profile(Context& ctx, const std::string& id);

// The status menu's profile switch: the configuration change that makes `id` active, then the
// status-menu rebuild and "profile://switched" with the id.
[[nodiscard]] Result<void> switch_active_profile(Context& ctx, const std::string& id);

}  // namespace velmoran::app::profiles
