#pragma once
// The desktop's opener (tool path Open) on one address or folder. The opener hands its target to
// the program that shows it (the browser, the file manager); on some desktops that program runs as
// the opener's own child, in its process group, for as long as the user keeps it open. So an opener
// is never signalled here: whatever it started stays, and the opener is only reaped once it ends.
#include <string>

#include "app/language/result.h"
#include "app/platform/process/process.h"

namespace velmoran::app::commands {

// Starts the opener on `target` as its one argument (the opener's own subcommand first where it has
// one), without a shell, its input and output the null device. The system's words when it cannot
// be started.
[[nodiscard]] Result<platform::Child> start_opener(const std::string& target);

// Hands a started opener to a thread of the process-wide group, which reaps it whenever it ends and
// never signals it; at exit it is let go.
void reap_opener_in_background(platform::Child opener);

}  // namespace velmoran::app::commands
