#pragma once
// The engine controller link at work, in four parts that each own their state and their locks: the
// status fan-out of every engine status change (fanout.h); the streams, the named streams that run
// while an engine runs and those the UI subscribes to, with their watchdogs (streams.h); the delay
// tests of the Nodes page (delays.h); and the proxy groups and selection (selection.h). It reads and
// changes the application's state through the state services in its context, asks the subsystems
// around it through its mediator, and reaches the controller through bridge/. No lock of the link
// is taken outside this folder.
//
// Threads: every reader, watchdog, lookup and recovery thread is a thread of the process-wide
// group. The link stops its streams and waits for its own threads when it is destroyed.
//
// Lock order, across the parts: the configuration-change lock before the proxy selection's lock,
// the delay-test task's lock and the store's writer lock; within each part as its header says. No
// lock is held across a controller request, except the proxy selection's lock, which a selection
// holds for its whole controller work; the store's writer lock is only held for the safe-mode
// recovery's pure edit and its save.
#include <optional>

#include "app/engine/link/context.h"
#include "app/engine/link/delays.h"
#include "app/engine/link/fanout.h"
#include "app/engine/link/selection.h"
#include "app/engine/link/streams.h"

namespace velmoran::app::link {

class ControllerLink {
 public:
  using Context = LinkContext;
  explicit ControllerLink(Context ctx);
  // Stops the link's streams and watchdogs and waits for its threads.
  ~ControllerLink();
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  StatusFanout& fanout() { return fanout_; }
  LinkStreams& streams() { return streams_; }
  DelayTests& delays() { return delays_; }
  ProxySelection& selection() { return selection_; }

  // The controller endpoint of the engine that runs now.
  std::optional<ControllerEndpoint> endpoint() { return engine_.endpoint(); }
  [[nodiscard]] Result<ControllerEndpoint> require_endpoint() { return engine_.require_endpoint(); }
  LinkMediator& mediator() { return ctx_.app; }
  const state::StoreService& store() const { return ctx_.store; }

 private:
  const Context ctx_;
  LinkEngine engine_;
  LinkThreads threads_;
  LinkStreams streams_;
  ProxySelection selection_;
  DelayTests delays_;
  StatusFanout fanout_;
};

}  // namespace velmoran::app::link
