/*
 * Offers one command that opens the project's feedback page with the opener used for the
 * troubleshooting guide. The address comes from the settings code and not from the caller, so it
 * skips the guide's allow-list.
 */
#include "app/commands/diagnostics.h"
#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/commands/texts.h"
#include "app/settings/settings_commands.h"

namespace velmoran::app::commands {

using ipc::reply_done;

using namespace rows;

// Feedback.
ipc::CommandFamily feedback_commands() {
  ipc::CommandFamily family{{
                                {"open_feedback_page", Bl, {}},
                            },
                            {}};
  family.handlers["open_feedback_page"] = [](ipc::CommandContext&) -> ipc::CommandResult {
    // The project's issue page, opened as the troubleshooting guide is.
    return reply_done(open_url_in_background(settings::feedback_url(), texts::feedback_not_opened()));
  };
  return family;
}

}  // namespace velmoran::app::commands
