#pragma once
// The controller link's status fan-out: what every engine status change sets in motion. It emits
// core://status, brings the streams in line, posts the recovery and crash notices, restores the
// system proxy after a crash and starts the safe-mode recovery after a configuration parse error.
// It keeps no state of its own; the recovery holds the configuration-change lock while it changes
// the store and starts the engine.
#include <stop_token>

#include "app/engine/link/context.h"
#include "app/engine/link/streams.h"
#include "app/engine/status.h"

namespace velmoran::app::link {

class StatusFanout {
 public:
  StatusFanout(const LinkContext& ctx, LinkThreads& threads, LinkStreams& streams);
  StatusFanout(const StatusFanout&) = delete;
  StatusFanout& operator=(const StatusFanout&) = delete;

  // The supervisor's status callback.
  void core_status_handler(const engine::CoreStatus& status);
  void emit_core_status(const engine::CoreStatus& status);

 private:
  void run_safe_mode_recovery(engine::CoreStatus crash, bool proxy_was_on, std::stop_token stop);

  const LinkContext& ctx_;
  LinkEngine engine_;
  LinkThreads& threads_;
  LinkStreams& streams_;
};

}  // namespace velmoran::app::link
