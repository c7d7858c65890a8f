#pragma once
// Stopping the engine: every stop of one process ends in a StopOutcome, and only a verified one
// removes runtime/core-descriptor.json. An unverified stop keeps the descriptor, records the pid as
// an external engine for a later retry, and hands the child to the reaper thread.
#include <optional>

#include "app/engine/manager.h"

namespace velmoran::app::engine {

struct ExternalEngine {
  pid_t pid = 0;
  std::optional<fs::path> path;
};

// The manager's own stop entry: takes the operation lock and runs stop_core_locked.
bool stop_core(CoreManager& manager);
// The caller holds the operation lock. Stopped when verified, else Crashed with the retry message.
bool stop_core_locked(CoreManager& manager);
// Stops whatever the manager runs (its child, its external engine or both).
bool stop_current_core(CoreManager& manager);
// Stops one child or one external engine; verified: true.
bool stop_core_process(CoreManager& manager, std::optional<platform::Child> child,
                       std::optional<ExternalEngine> external, bool remove_descriptor);
// True when the child has exited, now or earlier.
bool try_reap_child(platform::Child& child);

}  // namespace velmoran::app::engine
