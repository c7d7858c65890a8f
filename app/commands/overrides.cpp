/*
 * Declares the override commands as a table of names, modes and argument lists, and attaches no
 * handler to any of them here.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Config rendering and overrides.
ipc::CommandFamily overrides_commands() {
  // Only `id` lacks the `opt` mark in update_override, so a call may carry new content, a new name
  // or both.
  return {{
              {"list_overrides", As, {}},
              {"create_override", As, {{"name", S}, {"kind", S}}},
              {"update_override", As, {{"id", S}, {"content", S, opt}, {"name", S, opt}}},
              {"remove_override", As, {{"id", S}}},
              {"set_override_enabled", As, {{"id", S}, {"enabled", B}}},
              {"toggle_override_binding", As, {{"profileId", S}, {"overrideId", S}, {"enabled", B}}},
              {"validate_overrides", As, {}},
              {"apply_overrides", As, {}},
          },
          {}};
}

}  // namespace velmoran::app::commands
