#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Feedback.
ipc::CommandFamily feedback_commands() {
  return {{
              {"open_feedback_page", As, {}},
          },
          {}};
}

}  // namespace velmoran::app::commands
