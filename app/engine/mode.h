#pragma once
// The routing mode: the mode the application last set (rule, global or direct), read by the pages
// and the status menu, and the one operation that changes it in the running engine and announces it.
// Mode changes are serialised, so the recorded mode and the engine's never disagree; every start and
// reload writes the recorded mode into the configuration, and a change rewrites the configuration
// the engine restarts from.
#include <expected>
#include <string>

#include "app/engine/control.h"
#include "app/language/result.h"

namespace velmoran::app::engine {

bool is_routing_mode(std::string_view mode);
// The recorded mode.
std::string core_mode(CoreCommandHost& host);
// Only "rule", "global" or "direct" ("unknown mode: {}"); with an engine running, PATCH /configs
// {"mode": …} first ("patch mode: {}", "patch mode: HTTP {}"). Then the mode is recorded,
// core://mode emitted and the status menu rebuilt. English-only errors.
[[nodiscard]] Result<> set_core_mode(CoreCommandHost& host, const std::string& mode);

}  // namespace velmoran::app::engine
