/*
 * Declares names and argument types for three custom group commands and attaches no handlers, so
 * the family returned here describes calls without answering them.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Custom proxy groups.
ipc::CommandFamily custom_groups_commands() {
  return {{
              {"custom_groups_get", As, {}},
              {"custom_groups_set", As, {{"expected", A}, {"groups", A}, {"sourceContext", S}}},
              {"preview_custom_group", As, {{"draft", O}, {"sourceContext", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
