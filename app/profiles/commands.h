#pragma once
// The profile commands of the web UI, each given the profiles context under the parameter name
// `state`: list_profiles, active_profile_id, profile_statuses, import_profile_url,
// import_profile_content, import_profile_file, inspect_profile_import, update_profile,
// set_profile_interval, rename_profile, remove_profile, set_active_profile.
#include "app/ipc/command_table.h"
#include "app/profiles/context.h"

namespace velmoran::app::profiles {

ipc::CommandFamily profile_commands(const ipc::Slot<Context>& state);

}  // namespace velmoran::app::profiles
