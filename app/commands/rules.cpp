/*
 * Declares the asynchronous commands for user rules and process rules, returned with an empty
 * handler map. Of their arguments, only the `id` of `process_rule_set` carries `opt`.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// User rules and process rules.
ipc::CommandFamily rules_commands() {
  return {{
              {"user_rules_get", As, {}},
              {"user_rules_set", As, {{"expected", A}, {"rules", A}}},
              {"process_rules_get", As, {}},
              {"process_rule_set", As, {{"id", S, opt}, {"process", S}, {"target", S}}},
              {"process_rule_remove", As, {{"id", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
