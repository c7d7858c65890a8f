#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// The daily activity report.
ipc::CommandFamily activity_commands() {
  return {{
              {"get_activity_reporting", Sy, {}},
              {"set_activity_reporting", As, {{"enabled", B}}},
          },
          {}};
}

}  // namespace velmoran::app::commands
