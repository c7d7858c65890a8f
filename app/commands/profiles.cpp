/*
 * Declares the profile commands as a table of names, modes and argument lists, and attaches no
 * handler to any of them here.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Profiles and subscriptions.
ipc::CommandFamily profiles_commands() {
  // The first three rows take no arguments and are marked Sy; the others are As. In
  // import_profile_url only `name` may be left out, while import_profile_content requires it.
  return {{
              {"list_profiles", Sy, {}},
              {"active_profile_id", Sy, {}},
              {"profile_statuses", Sy, {}},
              {"import_profile_url", As, {{"url", S}, {"name", S, opt}}},
              {"import_profile_content", As, {{"name", S}, {"content", S}}},
              {"import_profile_file", As, {{"path", S}}},
              {"inspect_profile_import", As, {{"content", S}}},
              {"update_profile", As, {{"id", S}}},
              {"set_profile_interval", As, {{"id", S}, {"intervalMin", U32}}},
              {"rename_profile", As, {{"id", S}, {"name", S}}},
              {"remove_profile", As, {{"id", S}}},
              {"set_active_profile", As, {{"id", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
