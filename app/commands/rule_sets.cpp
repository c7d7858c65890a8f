/*
 * Declares four asynchronous rule-set commands with the names and types of their arguments, and
 * returns them with an empty handler map.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Rule sets.
ipc::CommandFamily rule_sets_commands() {
  return {{
              {"rule_sets_get", As, {}},
              {"rule_set_save", As, {{"draft", O}}},
              {"rule_set_update", As, {{"id", S}}},
              {"rule_set_change", As, {{"id", S}, {"action", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
