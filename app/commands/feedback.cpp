#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// Feedback.
ipc::CommandFamily feedback_commands() {
  ipc::CommandFamily family{{
                                {"open_feedback_page", As, {}},
                            },
                            {}};
  family.handlers["open_feedback_page"] = [](ipc::CommandContext&) -> ipc::CommandResult {
    auto r = settings::open_feedback_page();
    return r ? ipc::reply_null() : ipc::reply_error(r.error());
  };
  return family;
}

}  // namespace velmoran::app::commands
