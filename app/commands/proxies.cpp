#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Engine controller link.
ipc::CommandFamily proxies_commands() {
  return {{
              {"proxies_snapshot", As, {}},
              {"select_proxy", As, {{"group", S}, {"name", S}}},
              {"reset_proxy_selection", As, {{"group", S}}},
              {"test_group_delay", As, {{"group", S}}},
              {"proxies_test_snapshot", As, {}},
              {"begin_node_delay_test", Sy, {{"context", O}, {"nodeCount", U64}}},
              {"test_node_delay_structured", As, {{"taskId", S}, {"node", S}}},
              {"end_node_delay_test", Sy, {{"taskId", S}}},
              {"test_site", As, {{"id", S}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
